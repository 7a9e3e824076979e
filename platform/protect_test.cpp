#include "platform/protect.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/sync_testing.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;
constexpr bool kHasModes = fs::path::preferred_separator == '/';

TEST(Protect, RoundTripsAndHidesTheSecret) {
  testing::KeyHome home;
  // (Tokens are never empty; Wine refuses to protect nothing.)
  for (std::string secret :
       {std::string("session-token-abc"), std::string("tok-\xed\x95\x9c-1"), std::string(5000, 'x')}) {
    auto blob = protectSecret(secret);
    ASSERT_TRUE(blob.isOk()) << blob.message();
    if (!secret.empty()) {
      EXPECT_EQ(blob->find(secret), std::string::npos);
    }
    auto back = unprotectSecret(*blob);
    ASSERT_TRUE(back.isOk()) << back.message();
    EXPECT_EQ(*back, secret);
  }
  // Two protections of one secret differ (fresh nonce / salt each time).
  EXPECT_NE(protectSecret("same").value(), protectSecret("same").value());
}

TEST(Protect, RefusesDamagedBlobs) {
  testing::KeyHome home;
  std::string blob = protectSecret("session-token-123").value();
  // Every byte of our own format is authenticated. (Windows' blobs are the
  // system's format; Wine, where the Windows build is tested, does not check
  // all of their bytes, so only the cases below run there.)
  const bool ownFormat = !protectKeyPathForTests().empty();
  for (size_t i = 0; ownFormat && i < blob.size(); ++i) {
    std::string bad = blob;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(unprotectSecret(bad).isOk()) << "byte " << i;
  }
  EXPECT_FALSE(unprotectSecret(blob.substr(0, blob.size() - 1)).isOk());
  EXPECT_FALSE(unprotectSecret("").isOk());
  EXPECT_FALSE(unprotectSecret("not a blob at all").isOk());
}

// The key lives outside the data folder, owner-only; a blob copied to
// another user's (or machine's) key cannot be opened.
TEST(Protect, KeyIsPrivateAndBlobsNeedIt) {
  if (!kHasModes) GTEST_SKIP() << "the per-user key is a Linux file";
  std::string blob;
  {
    testing::KeyHome home;
    blob = protectSecret("session-token-123").value();
    fs::path key = protectKeyPathForTests();
    ASSERT_TRUE(fs::exists(key));
    EXPECT_EQ(key.parent_path().parent_path(), home.dir.path);
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(key.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(unprotectSecret(blob).value(), "session-token-123");

    // A key that others can read is refused rather than used.
    fs::permissions(key, fs::perms::group_read, fs::perm_options::add);
    EXPECT_FALSE(unprotectSecret(blob).isOk());
  }
  testing::KeyHome other;
  auto r = unprotectSecret(blob);
  EXPECT_FALSE(r.isOk());
  EXPECT_FALSE(fs::exists(protectKeyPathForTests())) << "unprotecting must not create a key";
}

}  // namespace
}  // namespace brovik
