#include "base/status.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace brovik {
namespace {

// Neither type may be read as a truth value: `if (s)` or `if (!s)` would
// invite the misreading `if (s.ok())`, which must not compile either.
static_assert(!std::is_constructible_v<bool, Status>);
static_assert(!std::is_constructible_v<bool, Result<int>>);

TEST(Status, KindsAndMessages) {
  Status ok;
  EXPECT_TRUE(ok.isOk());
  EXPECT_FALSE(ok.isNotFound());
  EXPECT_EQ(ok.message(), "");

  Status err = Status::error("");
  EXPECT_FALSE(err.isOk());
  EXPECT_FALSE(err.isNotFound());
  EXPECT_EQ(err.message(), "error") << "a failure always says something";

  Status missing = Status::notFound("data.json: absent");
  EXPECT_FALSE(missing.isOk()) << "missing is a failure, only a distinguishable one";
  EXPECT_TRUE(missing.isNotFound());
  EXPECT_EQ(missing.message(), "data.json: absent");
}

TEST(Result, CarriesValueOrFailure) {
  Result<int> v = 7;
  ASSERT_TRUE(v.isOk());
  EXPECT_EQ(*v, 7);
  EXPECT_TRUE(v.status().isOk());

  Result<int> nf = Status::notFound("gone");
  EXPECT_FALSE(nf.isOk());
  EXPECT_TRUE(nf.isNotFound());
  EXPECT_EQ(nf.message(), "gone");

  // A success handed where a failure is expected must not pass as a value.
  Result<int> empty = Status{};
  EXPECT_FALSE(empty.isOk());
  EXPECT_FALSE(empty.message().empty());
}

}  // namespace
}  // namespace brovik
