/*
 * Runs openStore on folders seeded with chosen data.json and data.json.bak contents and checks
 * which text, version and recovered flag come out, or which error. The cases sit in one table that
 * a single loop replays, and a separate test covers a data.json that exists but cannot be read.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "store/json.h"
#include "store/store_testing.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;

// --- opening ----------------------------------------------------------------

TEST_F(StoreFolder, StoreOpenCases) {
  const std::string good = R"({"days":{},"settings":{"limit":300}})";
  const std::string bad = R"({"days":)";
  // Well-formed JSON but not an object, so it must count as malformed just like the cut-off text
  // above.
  const std::string bad2 = "[1,2]";
  struct Case {
    const char* name;
    std::optional<std::string> data, bak;
    std::optional<std::string> want;  // the opened text, or nothing for an error
    std::string errorOf;              // the text whose decode error must be reported
    bool recovered = false;           // the text is not data.json's
  };
  const Case cases[] = {
      {"missing, no backup: a new folder", std::nullopt, std::nullopt, "{}", "", true},
      {"missing, good backup", std::nullopt, good, good, "", true},
      {"missing, malformed backup", std::nullopt, bad, "{}", "", true},
      {"empty file", "", std::nullopt, "", ""},
      {"null", "null", std::nullopt, "null", ""},
      {"good", good, bad, good, ""},
      {"malformed, good backup", bad, good, good, "", true},
      {"malformed, no backup", bad, std::nullopt, std::nullopt, bad},
      {"malformed, malformed backup", bad, bad2, std::nullopt, bad2},
      {"array, good backup", bad2, good, good, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture folder; without this, "malformed, no backup" would find the good
    // backup of the case before it and open.
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.data) put("data.json", *c.data);
    if (c.bak) put("data.json.bak", *c.bak);
    auto s = openStore(dir);
    if (c.want) {
      ASSERT_TRUE(s.isOk()) << s.message();
      EXPECT_EQ(*(*s)->snapshot().text, *c.want);
      EXPECT_EQ((*s)->version(), 0);
      EXPECT_EQ((*s)->recovered(), c.recovered);
    } else {
      ASSERT_FALSE(s.isOk());
      // With both files malformed the expected error is that of the backup, here bad2.
      EXPECT_EQ(s.message(), decodeObj(c.errorOf).message());
    }
    // Opening never writes.
    EXPECT_EQ(read("data.json"), c.data);
    // An absent file reads as nullopt, so this also catches a backup that opening created.
    EXPECT_EQ(read("data.json.bak"), c.bak);
    EXPECT_FALSE(fs::exists(file("data.json.tmp")));
  }
}

TEST_F(StoreFolder, StoreOpenFailsWhenDataIsUnreadable) {
  fs::create_directory(file("data.json"));  // reading a folder fails with an OS error
  // A valid backup is present, so the test fails if an unreadable data.json is treated like a
  // missing one.
  put("data.json.bak", "{}");
  auto s = openStore(dir);
  ASSERT_FALSE(s.isOk());
  EXPECT_NE(s.message().find("data.json"), std::string::npos) << s.message();
}

}  // namespace
}  // namespace brovik
