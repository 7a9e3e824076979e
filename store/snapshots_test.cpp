#include "store/snapshots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "platform/localtime.h"
#include "store/store_testing.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;

TEST(SnapshotNames, OnlyTheFolderOwnNamesAreTaken) {
  const std::pair<const char*, bool> cases[] = {
      {"2026-03-01T083000.json", true},
      {"2026-03-01T083000-2.json", true},
      {"2026-03-01T083000-1.json", false},
      {"2026-03-01T083000-02.json", false},
      {"2026-13-01T083000.json", false},
      {"2026-03-01T246000.json", false},
      {"../data.json", false},
      {"..\\2026-03-01T083000.json", false},
      {"/tmp/2026-03-01T083000.json", false},
      {"C:2026-03-01T083000.json", false},
      {"2026-03-01T083000.json/..", false},
      {"2026-03-01T083000.JSON", false},
      {"2026-03-01T083000.json.tmp", false},
      {"", false},
  };
  for (auto [name, ok] : cases) EXPECT_EQ(parseSnapshotName(name).has_value(), ok) << name;
}

// Snapshot names of a day (at 08:00:00 unless given).
std::string on(const char* date, const char* time = "080000") { return std::string(date) + "T" + time + ".json"; }

TEST(SnapshotSchedule, KeepsFourteenDaysThenOnePerWeekForEightWeeks) {
  // A snapshot every day from 2026-01-01 (a Thursday) to 2026-03-31, plus a
  // restore point on the newest day and one on the 16th day back.
  std::vector<std::string> names;
  for (int d = 0; d < 90; ++d) {
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 0;
    tm.tm_mday = 1 + d;
    tm.tm_hour = 8;
    std::mktime(&tm);  // normalises the day of the month
    names.push_back(snapshotName(tm, names));
  }
  names.push_back(on("2026-03-31", "120000"));
  names.push_back(on("2026-03-16", "120000"));
  std::vector<std::string> prune = snapshotsToPrune(names);
  std::set<std::string> kept(names.begin(), names.end());
  for (const auto& p : prune) kept.erase(p);

  std::set<std::string> want;
  // The 14 newest days, all of their snapshots: 03-18 .. 03-31.
  for (int d = 18; d <= 31; ++d) want.insert(on(("2026-03-" + std::to_string(d)).c_str()));
  want.insert(on("2026-03-31", "120000"));
  // Then the newest of each older week (Monday to Sunday): 03-17 for the
  // week of 03-16 (newer than that day's restore point), then the Sundays
  // 03-15, 03-08, 03-01, 02-22, 02-15, 02-08 and 02-01.
  for (const char* d : {"2026-03-17", "2026-03-15", "2026-03-08", "2026-03-01", "2026-02-22", "2026-02-15",
                        "2026-02-08", "2026-02-01"})
    want.insert(on(d));
  EXPECT_EQ(kept, want);
  // Names that are no snapshots are never pruned.
  EXPECT_TRUE(snapshotsToPrune({"notes.txt", "../x.json"}).empty());
}

// A store whose clock the test moves.
class SnapshotStore : public StoreFolder {
 protected:
  std::shared_ptr<Store> openAt() {
    auto s = openStore(dir, [this] { return now; });
    EXPECT_TRUE(s.isOk()) << s.message();
    return *s;
  }
  std::vector<std::string> names() const { return snapshotNames(snapshotDir(dir)); }
  std::string snap(const std::string& name) const { return *readFile(snapshotDir(dir) / name); }

  // Noon, local time, of 2026-03-01 plus `days`.
  static std::int64_t noon(int days) {
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 2;
    tm.tm_mday = 1 + days;
    tm.tm_hour = 12;
    return *fromLocalTime(tm);
  }
  std::int64_t now = noon(0);
};

TEST_F(SnapshotStore, TheFirstChangeOfADayKeepsTheDocumentFromBefore) {
  auto s = openAt();
  // A new folder: nothing to keep yet.
  ASSERT_TRUE(s->putFromUI(makeText(R"({"v":1})")).isOk());
  EXPECT_TRUE(names().empty());
  // The next change keeps {"v":1}; later ones that day keep nothing more.
  ASSERT_TRUE(s->putFromUI(makeText(R"({"v":2})")).isOk());
  ASSERT_TRUE(s->putFromUI(makeText(R"({"v":3})")).isOk());
  ASSERT_EQ(names(), std::vector<std::string>{"2026-03-01T120000.json"});
  EXPECT_EQ(snap("2026-03-01T120000.json"), R"({"v":1})");
  if (kHasModes) {
    EXPECT_EQ(fs::status(snapshotDir(dir)).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(snapshotDir(dir) / names()[0]).permissions() & fs::perms::all, kOwnerOnly);
  }

  // The next day, and a restart on it: one more, then none until the day after.
  now = noon(1);
  ASSERT_TRUE(s->putFromUI(makeText(R"({"v":4})")).isOk());
  s = openAt();
  ASSERT_TRUE(s->putFromUI(makeText(R"({"v":5})")).isOk());
  ASSERT_EQ(names().size(), 2u);
  EXPECT_EQ(snap(names()[1]), R"({"v":3})");

  // Thirty days of one change each keep 14 days and the newest of older weeks.
  for (int d = 2; d < 32; ++d) {
    now = noon(d);
    ASSERT_TRUE(s->putFromUI(makeText(R"({"v":)" + std::to_string(d + 10) + "}")).isOk());
  }
  EXPECT_LE(names().size(), static_cast<size_t>(kDailySnapshots + kWeeklySnapshots));
  EXPECT_EQ(snapshotsToPrune(names()), std::vector<std::string>{});
  EXPECT_EQ(names().back(), "2026-04-01T120000.json");
}

TEST_F(SnapshotStore, RewriteKeepsARestorePointFirstAndCountsAsAWrite) {
  auto s = openAt();
  ASSERT_TRUE(s->putFromUI(makeText(R"({"v":1})")).isOk());
  int changes = 0;
  s->setOnChange([&] { ++changes; });
  auto out = s->rewrite([](const Text&) -> Result<Text> { return makeText(R"({"v":2})"); }, true);
  ASSERT_TRUE(out.isOk()) << out.message();
  EXPECT_TRUE(out->written);
  EXPECT_EQ(out->ver, 2);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(snap(out->keptAs), R"({"v":1})");
  EXPECT_EQ(*read("data.json"), R"({"v":2})");
  EXPECT_EQ(*read("data.json.bak"), R"({"v":1})");
  // A second in the same second gets its own name; the day's snapshot is the
  // restore point, so no other is made.
  auto again = s->rewrite([](const Text&) -> Result<Text> { return makeText(R"({"v":3})"); }, true);
  ASSERT_TRUE(again.isOk()) << again.message();
  EXPECT_EQ(again->keptAs, "2026-03-01T120000-2.json");
  EXPECT_EQ(names().size(), 2u);

  // Nothing to store, a refusal, or a text that is no document: no write.
  EXPECT_FALSE(s->rewrite([](const Text&) -> Result<Text> { return Text(); })->written);
  EXPECT_FALSE(s->rewrite([](const Text&) -> Result<Text> { return Status::error("no"); }).isOk());
  EXPECT_FALSE(s->rewrite([](const Text&) -> Result<Text> { return makeText("[1]"); }).isOk());
  EXPECT_EQ(s->version(), 3);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(*read("data.json"), R"({"v":3})");
}

TEST_F(SnapshotStore, ReadingTakesOnlyListedSnapshots) {
  auto s = openAt();
  ASSERT_TRUE(s->putFromUI(makeText(R"({"days":{"2026-03-01":[{"id":"a","t":1,"mg":1,"name":"x"}]}})")).isOk());
  ASSERT_TRUE(s->putFromUI(makeText("{}")).isOk());
  ASSERT_EQ(names().size(), 1u);
  EXPECT_TRUE(readSnapshot(snapshotDir(dir), names()[0]).isOk());
  put("2026-03-01T000000.json", "{}");  // in the data folder, not among the snapshots
  for (const char* bad : {"../data.json", "../2026-03-01T000000.json", "2026-03-02T000000.json", "data.json"})
    EXPECT_FALSE(readSnapshot(snapshotDir(dir), bad).isOk()) << bad;
  auto list = listSnapshots(snapshotDir(dir));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].time, now);
  EXPECT_EQ(list[0].counts[RecordKind::drinks], 1);
  EXPECT_GT(list[0].size, 0u);
}

}  // namespace
}  // namespace brovik
