// The user's records through the real program over loopback: export and
// import round trips between data folders, import over existing records,
// files that must change nothing, the daily snapshots and their restore.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "net/http_client.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/localtime.h"
#include "store/json.h"
#include "store/records.h"
#include "tests/program_child.h"
#include "tests/temp_dir.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;
using testing::RunningProgram;

// Records of every kind, in the order the merge keeps lists (by time), with
// settings and a timer that are no records.
constexpr const char* kStored =
    R"({"version":3,"days":{"2026-03-01":[{"id":"a1","t":1772323200000,"mg":150,"name":"아메리카노, \"큰\" 잔"},)"
    R"({"id":"a2","t":1772348400123,"mg":62.5,"name":"line\nbreak"}],)"
    R"("2026-03-02":[{"id":"a3","t":1772427600000,"mg":80,"name":"직접 입력"}]},)"
    R"("sleeps":{"2026-03-02":{"bed":1772377200000,"wake":1772404200000,"rating":4}},)"
    R"("naps":{"2026-03-01":[{"id":"n1","start":1772344800000,"end":1772346000000}]},)"
    R"("sessions":{"2026-03-01":[{"id":"s1","start":1772330400000,"end":1772331900000,"min":25,"label":"보고서"}]},)"
    R"("timer":{"mode":"focus","left":1500000,"endAt":null,"startedAt":null,"label":""},)"
    R"("pendingSleep":null,"pendingNap":null,"settings":{"limit":300}})";

Json decoded(std::string_view text) {
  auto d = decodeObj(text);
  EXPECT_TRUE(d.isOk()) << d.message();
  return d.isOk() ? *d : Json();
}

// The record section of `kind` in a document text (null when missing).
std::string section(std::string_view text, RecordKind kind) {
  Json d = decoded(text);
  const JsonValue* s = d->find(sectionName(kind));
  return s ? encodeJSON(*s) : "null";
}

class RecordsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    prog.stop();
    setEnv("BROVIK_NOW_MS", "");
  }
  void start(const char* folder) { ASSERT_EQ(prog.start(tmp / folder), ""); }

  // A request with the key (unless `withKey` is false) and `baseTag` as the
  // page's X-Doc-Base when given.
  Response call(std::string method, std::string path, std::string body = {}, bool withKey = true,
                const std::string& baseTag = {}) {
    ClientRequest r;
    r.method = std::move(method);
    r.host = "127.0.0.1";
    r.port = prog.port();
    r.path = std::move(path);
    if (withKey) r.headers = {{"X-Brovik", prog.key()}};
    if (!baseTag.empty()) r.headers.push_back({"X-Doc-Base", baseTag});
    r.body = std::move(body);
    r.timeout = std::chrono::seconds(20);
    auto res = httpExchange(r);
    EXPECT_TRUE(res.isOk()) << res.message();
    if (res.isOk()) return *res;
    Response none;
    none.status = 0;
    return none;
  }
  std::string stored() { return std::string(call("GET", "/api/data").bodyView()); }
  std::string version() { return call("GET", "/api/data").header("X-Local-Ver"); }
  void seed(const std::string& doc) { ASSERT_EQ(call("PUT", "/api/data", doc).status, 204); }

  testing::TempDir tmp{"brovik-records-"};
  RunningProgram prog;
};

TEST_F(RecordsTest, ExportedRecordsImportIntoAnEmptyFolderUnchanged) {
  start("from");
  seed(kStored);
  auto json = call("GET", "/api/export?format=json");
  ASSERT_EQ(json.status, 200);
  EXPECT_EQ(json.bodyView(), kStored);  // exactly as stored
  const std::string today = localDay(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  EXPECT_EQ(json.header("Content-Disposition"), "attachment; filename=\"brovik-" + today + ".json\"");
  std::map<RecordKind, std::string> csv;
  for (RecordKind k : kRecordKinds) {
    auto r = call("GET", "/api/export?format=csv&kind=" + std::string(kindName(k)));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(r.header("Content-Disposition"),
              "attachment; filename=\"brovik-" + today + "-" + std::string(kindName(k)) + ".csv\"");
    csv[k] = std::string(r.bodyView());
  }
  prog.stop();

  // JSON into an empty folder: the same records.
  start("json");
  auto in = call("POST", "/api/import?format=json", std::string(json.bodyView()));
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_NE(in.body.find(R"("added":6,"unchanged":0)"), std::string::npos) << in.body;
  std::string got = stored();
  for (RecordKind k : kRecordKinds) EXPECT_EQ(section(got, k), section(kStored, k)) << kindName(k);
  prog.stop();

  // Each CSV kind into an empty folder: the same records of that kind.
  start("csv");
  for (RecordKind k : kRecordKinds) {
    auto r = call("POST", "/api/import?format=csv&kind=" + std::string(kindName(k)), csv[k]);
    ASSERT_EQ(r.status, 200) << kindName(k) << ": " << r.body;
  }
  got = stored();
  for (RecordKind k : kRecordKinds) EXPECT_EQ(section(got, k), section(kStored, k)) << kindName(k);
  // Importing the same file again adds nothing and writes nothing.
  const std::string ver = version();
  auto again = call("POST", "/api/import?format=csv&kind=drinks", csv[RecordKind::drinks]);
  EXPECT_NE(again.body.find(R"("added":0,"unchanged":3)"), std::string::npos) << again.body;
  EXPECT_EQ(version(), ver);
}

TEST_F(RecordsTest, ImportAddsToExistingRecordsKeepsLocalOnesAndAnOpenPageKeepsThem) {
  start("data");
  const std::string local =
      R"({"days":{"2026-03-01":[{"id":"a1","t":1772323200000,"mg":150,"name":"mine"}]},"settings":{"limit":300}})";
  seed(local);
  // A page that read the document before the import.
  auto page = call("GET", "/api/data");
  const std::string tag = page.header("X-Doc-Tag");
  const std::string file =
      "id,day,time,name,mg\r\n"
      "a1,2026-03-01,2026-03-01T09:00:00+09:00,theirs,999\r\n"
      "b1,2026-03-02,2026-03-02T09:00:00+09:00,new,40\r\n";
  // The preview counts without writing.
  const std::string ver = version();
  auto preview = call("POST", "/api/import?format=csv&kind=drinks&dryRun=1", file);
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_NE(preview.body.find(R"("added":1,"unchanged":1,"kinds":{"drinks":{"added":1,"unchanged":1})"),
            std::string::npos)
      << preview.body;
  EXPECT_EQ(version(), ver);
  EXPECT_EQ(stored(), local);

  auto in = call("POST", "/api/import?format=csv&kind=drinks", file);
  ASSERT_EQ(in.status, 200) << in.body;
  Json after = decoded(stored());
  EXPECT_EQ(after->find("days")->find("2026-03-01")->elements()[0].find("name")->asString(), "mine");
  EXPECT_NE(after->find("days")->find("2026-03-02"), nullptr);
  EXPECT_EQ(after->find("settings")->find("limit")->asNumber(), 300);

  // The page's next write, from its old copy plus an edit of its own, is
  // merged: it reloads, and the imported drink stays.
  auto w = call("PUT", "/api/data",
                R"({"days":{"2026-03-01":[{"id":"a1","t":1772323200000,"mg":150,"name":"mine"}]},"settings":{"limit":200}})",
                true, tag);
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(w.header("X-Reload"), "1");
  after = decoded(stored());
  EXPECT_NE(after->find("days")->find("2026-03-02"), nullptr);
  EXPECT_EQ(after->find("settings")->find("limit")->asNumber(), 200);
}

TEST_F(RecordsTest, BadRequestsChangeNothing) {
  start("data");
  seed(kStored);
  const std::string ver = version();
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    const char* says;  // part of the answer's text
  };
  const Case cases[] = {
      {"not JSON", "POST", "/api/import?format=json", "hello", 400, "JSON 파일을 읽지 못했어요"},
      {"a JSON array", "POST", "/api/import?format=json", "[1]", 400, "JSON 파일을 읽지 못했어요"},
      {"another JSON file", "POST", "/api/import?format=json", R"({"name":"x"})", 400, "기록 파일이 아니에요"},
      {"a bad section", "POST", "/api/import?format=json", R"({"days":[1]})", 400, "기록 파일이 아니에요"},
      {"empty", "POST", "/api/import?format=json", "", 400, "빈 파일"},
      {"wrong columns", "POST", "/api/import?format=csv&kind=sleep", "\xEF\xBB\xBFid,day,time,name,mg\r\n", 400,
       "sleep CSV의 열이 아니에요"},
      {"a bad row", "POST", "/api/import?format=csv&kind=drinks", "id,day,time,name,mg\nz,,2026-03-09,a,1\n", 400,
       "2번째 줄"},
      {"no kind", "POST", "/api/import?format=csv", "id,day,time,name,mg\n", 400, "kind"},
      // Files whose every byte is a field: never held as a whole table.
      {"millions of fields in a row", "POST", "/api/import?format=csv&kind=drinks",
       "id,day,time,name,mg\n" + std::string((8 << 20) - 64, ','), 400, "2번째 줄: 칸이 8388545개예요"},
      {"millions of rows", "POST", "/api/import?format=csv&kind=naps",
       [] {
         std::string rows = "id,day,start,end\n";
         while (rows.size() < (8 << 20) - 64) rows += ",\n";
         return rows;
       }(),
       400, "2번째 줄: 칸이 2개예요"},
      {"no format", "POST", "/api/import", "{}", 400, "format"},
      {"9 MB", "POST", "/api/import?format=json", "{\"days\":{},\"x\":\"" + std::string(9 << 20, 'a') + "\"}", 413, ""},
      {"export of no kind", "GET", "/api/export?format=csv&kind=coffee", "", 400, "kind"},
      {"restore no mode", "POST", "/api/backups/restore", R"({"name":"x"})", 400, "mode"},
      {"restore outside", "POST", "/api/backups/restore", R"({"name":"../data.json","mode":"replace"})", 400,
       "백업 이름이 아니에요"},
      {"restore absolute", "POST", "/api/backups/restore",
       R"({"name":")" + (tmp / "data" / "data.json").generic_string() + R"(","mode":"merge"})", 400, "백업"},
      {"restore backslash", "POST", "/api/backups/restore", R"({"name":"..\\2026-03-01T000000.json","mode":"replace"})",
       400, "백업 이름이 아니에요"},
      {"restore unknown", "POST", "/api/backups/restore", R"({"name":"2020-01-01T000000.json","mode":"merge"})", 400,
       "그런 백업이 없어요"},
      // A backup over the document limit (put there by hand): restored, no
      // later change could be written.
      {"restore too large", "POST", "/api/backups/restore", R"({"name":"2020-01-02T000000.json","mode":"replace"})",
       400, "백업이 너무 커요"},
      {"wrong method", "PUT", "/api/import?format=json", "{}", 405, ""},
  };
  fs::create_directories(tmp / "data" / "backups");
  ASSERT_TRUE(writeFile(tmp / "data" / "backups" / "2020-01-02T000000.json",
                        "{\"days\":{},\"x\":\"" + std::string(9 << 20, 'a') + "\"}", false)
                  .isOk());
  const size_t before = prog.residentBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
  }
  if (const size_t after = prog.residentBytes(); before && after) {
    EXPECT_LT(after, before + (64 << 20)) << "resident " << before << " -> " << after;
  }
  // Every route sits behind the guard.
  for (const char* path : {"/api/export?format=json", "/api/backups"}) EXPECT_EQ(call("GET", path, "", false).status, 403);
  for (const char* path : {"/api/import?format=json", "/api/backups/restore"})
    EXPECT_EQ(call("POST", path, "{}", false).status, 403);
  EXPECT_EQ(version(), ver);
  EXPECT_EQ(stored(), kStored);
  EXPECT_EQ(*readFile(tmp / "data" / "data.json"), kStored);
}

TEST_F(RecordsTest, DailySnapshotsRestoreByMergeOrReplaceAndReplaceCanBeUndone) {
  // Day 1 at noon: the first document, then a change (nothing to keep yet,
  // then a snapshot of the first document).
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 2;
  tm.tm_mday = 1;
  tm.tm_hour = 12;
  const std::int64_t day1 = *fromLocalTime(tm);
  setEnv("BROVIK_NOW_MS", std::to_string(day1));
  start("data");
  const std::string first = R"({"days":{"2026-03-01":[{"id":"a1","t":1772323200000,"mg":150,"name":"x"}]}})";
  seed(first);
  seed(R"({"days":{"2026-03-01":[{"id":"a1","t":1772323200000,"mg":150,"name":"x"}]},"sleeps":{}})");
  seed(kStored);  // a third change that day keeps nothing more
  prog.stop();

  // Day 2: the first change keeps kStored.
  setEnv("BROVIK_NOW_MS", std::to_string(day1 + 86400000));
  start("data");
  const std::string later = R"({"days":{"2026-03-05":[{"id":"c1","t":1772668800000,"mg":30,"name":"y"}]}})";
  seed(later);
  auto list = call("GET", "/api/backups");
  ASSERT_EQ(list.status, 200);
  Json backups = decoded(R"({"l":)" + list.body + "}");
  auto items = backups->find("l")->elements();
  ASSERT_EQ(items.size(), 2u) << list.body;
  // Newest first, named by the program's clock (which runs on from noon).
  const std::string newest(items[0].find("name")->asString()), oldest(items[1].find("name")->asString());
  EXPECT_TRUE(newest.starts_with("2026-03-02T1200")) << newest;
  EXPECT_TRUE(oldest.starts_with("2026-03-01T1200")) << oldest;
  EXPECT_GE(items[1].find("time")->asNumber(), static_cast<double>(day1));
  EXPECT_LT(items[1].find("time")->asNumber(), static_cast<double>(day1 + 60000));
  EXPECT_EQ(encodeJSON(*items[0].find("counts")), R"({"drinks":3,"naps":1,"sessions":1,"sleep":1})");
  EXPECT_EQ(encodeJSON(*items[1].find("counts")), R"({"drinks":1,"naps":0,"sessions":0,"sleep":0})");
  if (fs::path::preferred_separator == '/') {
    EXPECT_EQ(fs::status(tmp / "data" / "backups" / oldest).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }

  // Merge: day 1's records are added to today's, nothing removed.
  auto merged = call("POST", "/api/backups/restore", R"({"name":")" + oldest + R"(","mode":"merge"})");
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_NE(merged.body.find(R"("added":1,"unchanged":0)"), std::string::npos) << merged.body;
  Json now = decoded(stored());
  EXPECT_NE(now->find("days")->find("2026-03-01"), nullptr);
  EXPECT_NE(now->find("days")->find("2026-03-05"), nullptr);
  const std::string beforeReplace = stored();
  // A second page holds the document from before the replace.
  const std::string otherTag = call("GET", "/api/data").header("X-Doc-Tag");

  // Replace: exactly the snapshot's document, with a restore point first.
  auto replaced = call("POST", "/api/backups/restore", R"({"name":")" + newest + R"(","mode":"replace"})");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(stored(), kStored);
  Json answer = decoded(replaced.body);
  const std::string undo(answer->find("undo")->asString());
  ASSERT_FALSE(undo.empty()) << replaced.body;
  EXPECT_EQ(*readFile(tmp / "data" / "backups" / undo), beforeReplace);

  // The second page's next write (its old copy and a setting of its own)
  // keeps the restore: the drink the restore removed does not come back.
  ASSERT_EQ(beforeReplace.back(), '}');
  auto other = call("PUT", "/api/data", beforeReplace.substr(0, beforeReplace.size() - 1) + R"(,"settings":{"limit":111}})",
                    true, otherTag);
  EXPECT_EQ(other.status, 204);
  EXPECT_EQ(other.header("X-Reload"), "1");
  Json mergedIn = decoded(stored());
  EXPECT_EQ(mergedIn->find("days")->find("2026-03-05"), nullptr) << stored();
  EXPECT_EQ(section(stored(), RecordKind::drinks), section(kStored, RecordKind::drinks));
  EXPECT_EQ(mergedIn->find("settings")->find("limit")->asNumber(), 111);

  // Its undo is a restore of that point, which again keeps what it replaces.
  auto undone = call("POST", "/api/backups/restore", R"({"name":")" + undo + R"(","mode":"replace"})");
  ASSERT_EQ(undone.status, 200) << undone.body;
  EXPECT_EQ(stored(), beforeReplace);
  EXPECT_EQ(decoded(call("GET", "/api/backups").body.insert(0, R"({"l":)").append("}"))->find("l")->elements().size(),
            4u);
}

}  // namespace
}  // namespace brovik
