/*
 * Tests the CSV form of the records and the merging and shape check of record documents. The CSV
 * tests build a document from JSON, write one kind with recordsToCSV, read it back with
 * recordsFromCSV and compare that kind's section, or feed hand-written files to the reader and
 * look at the result or the message. The union tests compare a merged document and its counts with
 * an expected one. The tests share only the doc helper and the kRecords sample, so they can run in
 * any order.
 */
#include "store/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "store/json.h"

namespace brovik {
namespace {

// Text that doesn't decode marks the running test as failed but doesn't stop it: the caller goes
// on with a default Json.
Json doc(std::string_view text) {
  auto d = decodeObj(text);
  EXPECT_TRUE(d.isOk()) << d.message();
  return d.isOk() ? *d : Json();
}

// Records of every kind with what CSV must carry through: commas, quotes,
// line breaks and Korean in texts, milliseconds, fractional amounts, a
// drink after midnight listed under the day before, a sleep without rating.
constexpr const char* kRecords = R"({
  "days": {"2026-03-01": [
      {"id": "a1", "t": 1772323200000, "mg": 150, "name": "아메리카노, \"큰\" 잔"},
      {"id": "a2", "t": 1772348400123, "mg": 62.5, "name": "line\nbreak"}],
    "2026-03-02": [{"id": "a3", "t": 1772427600000, "mg": 80, "name": "직접 입력"}]},
  "sleeps": {"2026-03-02": {"bed": 1772377200000, "wake": 1772404200000, "rating": 4},
             "2026-03-03": {"bed": 1772463600000, "wake": 1772490600000, "rating": 0}},
  "naps": {"2026-03-01": [{"id": "n1", "start": 1772344800000, "end": 1772346000000}]},
  "sessions": {"2026-03-01": [{"id": "s1", "start": 1772330400000, "end": 1772331900000, "min": 25, "label": ""},
                              {"id": "s2", "start": 1772334000000, "end": 1772337000500, "min": 50, "label": "보고서"}]}
})";

// Only the section of the kind is compared, because a CSV file holds one kind and the document
// read from it has no other member.
TEST(RecordsCSV, EveryKindReadsBackToTheSameSection) {
  Json all = doc(kRecords);
  for (RecordKind kind : kRecordKinds) {
    SCOPED_TRACE(std::string(kindName(kind)));
    std::string csv = recordsToCSV(*all, kind);
    // The file must open with the byte order mark, then the header, then CRLF; an ASSERT ends the
    // whole test, so kinds after a failing one are not tried.
    ASSERT_TRUE(csv.starts_with("\xEF\xBB\xBF" + std::string(csvHeader(kind)) + "\r\n")) << csv;
    auto back = recordsFromCSV(csv, kind);
    ASSERT_TRUE(back.isOk()) << back.message() << "\n" << csv;
    EXPECT_EQ(*(*back)->find(sectionName(kind)), *all->find(sectionName(kind))) << csv;
  }
}

// A cell that starts like a formula is run by the spreadsheet that opens the
// file (=HYPERLINK can send the other cells away): such texts are written
// with an apostrophe before them, which reading takes off again.
TEST(RecordsCSV, TextsASpreadsheetWouldRunAreWrittenAsText) {
  struct Case {
    std::string text;
    // None of the texts has a comma, quote or line break, so the writer puts no quotes round them;
    // a new case with one of these would need its quoted form here. The apostrophe cases pin down
    // the exact undoing: "''+y" has '+' as its first other character and gains a third apostrophe,
    // while "'plain" is written and read unchanged.
    std::string cell;  // as written, unquoted
  } cases[] = {
      {"=1+41", "'=1+41"}, {"+5*2", "'+5*2"}, {"-2+3", "'-2+3"},        {"@SUM(1)", "'@SUM(1)"},
      {"\tx", "'\tx"},     {"'=x", "''=x"},   {"''+y", "'''+y"},        {"'plain", "'plain"},
      {"a=b", "a=b"},      {"-", "'-"},       {"디카페인", "디카페인"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // These two kinds have a text column besides the id, so both places are checked in one row.
    for (RecordKind kind : {RecordKind::drinks, RecordKind::sessions}) {
      // The text as the id and as the name or label.
      nlohmann::json rec = {{"id", c.text}};
      if (kind == RecordKind::drinks)
        rec.update({{"t", 1772323200000}, {"mg", 80}, {"name", c.text}});
      else
        rec.update({{"start", 1772323200000}, {"end", 1772324700000}, {"min", 25}, {"label", c.text}});
      // The inner {rec} has to become a one-element array, since the writer walks the elements of
      // each day's list. Going through dump() leaves the escaping of the tab to the JSON library.
      Json all = doc(nlohmann::json{{sectionName(kind), {{"2026-03-01", {rec}}}}}.dump());
      std::string csv = recordsToCSV(*all, kind);
      // Skips the header line; with one record in the document, the rest is exactly one row.
      const std::string row = csv.substr(csv.find("\r\n") + 2);
      EXPECT_TRUE(row.starts_with(c.cell + ",")) << row;
      // In drinks the name is followed by the mg column, hence ",80"; in sessions the label is the
      // last column, so the line break follows it.
      EXPECT_NE(row.find("," + c.cell + (kind == RecordKind::drinks ? ",80" : "\r\n")), std::string::npos) << row;
      auto back = recordsFromCSV(csv, kind);
      ASSERT_TRUE(back.isOk()) << back.message() << "\n" << csv;
      EXPECT_EQ(*(*back)->find(sectionName(kind)), *all->find(sectionName(kind))) << csv;
    }
  }
}

TEST(RecordsCSV, TimesCarryTheirOffsetAndReadBackAnywhere) {
  // The written offset makes the instant independent of the reader's zone.
  for (std::int64_t ms : {0LL, 1772323200000LL, 1772348400123LL, 1790000000999LL}) {
    std::string iso = isoLocal(ms);
    // parseIsoLocal gives an optional, so a refused text compares unequal to ms and fails here
    // without being dereferenced.
    EXPECT_EQ(parseIsoLocal(iso), ms) << iso;
  }
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  // Every accepted text names its zone, so the results don't depend on the machine's. ".5" is a
  // fraction, 5 * 100 = 500 ms, and 19:00 at -0500 is 1140 + 300 = 1440 minutes, the next midnight
  // in UTC. Among the refused, 02-30 doesn't survive the trip through a day number, ".1234" has a
  // fourth digit, and "+9" is neither of the two offset lengths.
  const Case cases[] = {
      {"2026-03-01T09:00:00+09:00", 1772323200000},
      {"2026-03-01 09:00+09:00", 1772323200000},  // as a spreadsheet writes it back
      {"2026-03-01T00:00:00.5Z", 1772323200500},
      {"2026-03-01T00:00:00Z", 1772323200000},
      {"2026-02-28T19:00:00-0500", 1772323200000},
      {"2026-02-30T09:00+09:00", std::nullopt},
      {"2026-03-01T24:00+09:00", std::nullopt},
      {"2026-03-01T09:00:00.1234Z", std::nullopt},
      {"2026-03-01T09:00+9", std::nullopt},
      {"2026-03-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseIsoLocal(c.text), c.ms) << c.text;
}

TEST(RecordsCSV, AnEmptyDayIsTakenFromTheTimeAsThePageWould) {
  // 04:30 local belongs to the day before for drinks and sessions, not naps.
  auto drinks = recordsFromCSV("id,day,time,name,mg\nx,,2026-03-02T04:30+09:00,a,10\n", RecordKind::drinks);
  ASSERT_TRUE(drinks.isOk()) << drinks.message();
  // The hour compared with the 05:00 shift is the one shown in the cell, 4, not the hour on the
  // machine running the test.
  EXPECT_NE((*drinks)->find("days")->find("2026-03-01"), nullptr);
  auto naps = recordsFromCSV("id,day,start,end\r\nn,,2026-03-02T04:30+09:00,2026-03-02T05:00+09:00\r\n",
                             RecordKind::naps);
  ASSERT_TRUE(naps.isOk()) << naps.message();
  EXPECT_NE((*naps)->find("naps")->find("2026-03-02"), nullptr);
  // Columns may come in any order.
  auto sleep = recordsFromCSV("rating,wake,bed,day\n3,2026-03-02T07:00+09:00,2026-03-01T23:00+09:00,\n",
                              RecordKind::sleep);
  ASSERT_TRUE(sleep.isOk()) << sleep.message();
  // A sleep with no day is listed under the date of its wake time, 03-02, though bed is on 03-01.
  EXPECT_EQ(sleep->value().find("sleeps")->find("2026-03-02")->find("rating")->asNumber(), 3);
}

TEST(RecordsCSV, BadFilesAreRefusedWithTheLine) {
  struct Case {
    RecordKind kind;
    const char* text;
    // A part of the expected message, searched for anywhere in it.
    const char* says;
  };
  const Case cases[] = {
      {RecordKind::drinks, "", "빈 파일"},
      {RecordKind::drinks, "id,day,start,end\n", "drinks CSV의 열이 아니에요"},  // a naps file
      {RecordKind::drinks, "id,day,time,name\n", "열이 아니에요"},
      {RecordKind::drinks, "id,day,time,name,mg,mg\n", "열이 아니에요"},
      {RecordKind::drinks, "id,day,time,name,mg\nx,,2026-03-01T09:00Z,a\n", "2번째 줄: 칸이 4개"},
      {RecordKind::drinks, "id,day,time,name,mg\nx,,yesterday,a,10\n", "2번째 줄: time 칸의 시각"},
      {RecordKind::drinks, "id,day,time,name,mg\nx,,2026-03-01T09:00Z,a,0\n", "mg는 0보다 크고"},
      {RecordKind::drinks, "id,day,time,name,mg\nx,,2026-03-01T09:00Z,a,1001\n", "mg는 0보다 크고"},
      {RecordKind::drinks, "id,day,time,name,mg\nx,,2026-03-01T09:00Z,a,ten\n", "mg 칸의 숫자"},
      {RecordKind::drinks, "id,day,time,name,mg\n,,2026-03-01T09:00Z,a,10\n", "id 칸이 비어"},
      {RecordKind::drinks, "id,day,time,name,mg\nx,3월,2026-03-01T09:00Z,a,10\n", "day 칸의 날짜"},
      {RecordKind::drinks,
       "id,day,time,name,mg\nx,,2026-03-01T09:00Z,a,10\n\"multi\nline\",,2026-03-01T09:00Z,a,10\nx,,2026-03-01T09:00Z,b,"
       "10\n",
       "5번째 줄: id \"x\"가 두 번"},
      {RecordKind::drinks, "id,day,time,name,mg\nx,,2026-03-01T09:00Z,\"open,10\n", "2번째 줄: 따옴표가 닫히지"},
      {RecordKind::drinks, "id,day,time,name,mg\nx,,2026-03-01T09:00Z,a\"b,10\n", "따옴표가 칸 가운데"},
      {RecordKind::sleep, "day,bed,wake,rating\n,2026-03-02T07:00Z,2026-03-01T23:00Z,3\n", "잠든 시각이"},
      {RecordKind::sleep, "day,bed,wake,rating\n,2026-03-01T23:00Z,2026-03-02T07:00Z,2.5\n", "rating은"},
      {RecordKind::naps, "id,day,start,end\nn,,2026-03-01T13:00Z,2026-03-01T13:00Z\n", "끝난 시각이"},
      {RecordKind::sessions, "id,day,start,end,min,label\ns,,2026-03-01T13:00Z,2026-03-01T13:30Z,-1,\n", "min은"},
  };
  for (const Case& c : cases) {
    auto r = recordsFromCSV(c.text, c.kind);
    ASSERT_FALSE(r.isOk()) << c.text;
    EXPECT_NE(r.message().find(c.says), std::string::npos) << c.text << " -> " << r.message();
  }
}

TEST(RecordUnion, AddsWhatIsMissingAndKeepsLocalValues) {
  // Local: drink a1 (150 mg), sleep 03-02, and settings the import must not touch.
  Json local = doc(R"({"days":{"2026-03-01":[{"id":"a1","t":1,"mg":150,"name":"로컬"}]},
                       "sleeps":{"2026-03-02":{"bed":1,"wake":2,"rating":4}},"settings":{"limit":300}})");
  // Incoming: a1 changed and moved (local kept), a new drink, sleep 03-02
  // changed (local kept), a new sleep, a nap, and settings (ignored).
  Json incoming = doc(R"({"days":{"2026-03-05":[{"id":"a1","t":9,"mg":999,"name":"other"}],
                                 "2026-03-02":[{"id":"a9","t":5,"mg":20,"name":"new"}]},
                          "sleeps":{"2026-03-02":{"bed":7,"wake":8,"rating":1},"2026-03-04":{"bed":3,"wake":4,"rating":2}},
                          "naps":{"2026-03-01":[{"id":"n1","start":1,"end":2}]},"settings":{"limit":50}})");
  JsonArena arena;
  // Drinks are matched by id across days: the incoming a1 lies under 03-05, yet it counts as
  // already present, and the expected document has no 03-05 list at all.
  RecordUnion u = unionRecords(arena, *local, *incoming);
  Json want = doc(R"({"days":{"2026-03-01":[{"id":"a1","t":1,"mg":150,"name":"로컬"}],
                             "2026-03-02":[{"id":"a9","t":5,"mg":20,"name":"new"}]},
                      "sleeps":{"2026-03-02":{"bed":1,"wake":2,"rating":4},"2026-03-04":{"bed":3,"wake":4,"rating":2}},
                      "naps":{"2026-03-01":[{"id":"n1","start":1,"end":2}]},"settings":{"limit":300}})");
  EXPECT_EQ(u.doc, *want) << encodeJSON(u.doc);
  // One count per kind, naps third and sessions last. Added are a9, the sleep of 03-04 and n1;
  // unchanged are a1 and the sleep of 03-02.
  EXPECT_EQ(u.added.n, (std::array<std::int64_t, 4>{1, 1, 1, 0}));
  EXPECT_EQ(u.unchanged.n, (std::array<std::int64_t, 4>{1, 1, 0, 0}));
  EXPECT_EQ(countRecords(u.doc).total(), 5);
}

TEST(RecordUnion, ChecksTheShapeOfAnImportedDocument) {
  // A section may be absent or null, but days must map each date to an array of objects, and
  // sleeps each date to an object. An empty object passes, while one with only an unrelated member
  // doesn't.
  const std::pair<const char*, bool> cases[] = {
      {"{}", true},
      {R"({"version":3})", true},
      {kRecords, true},
      {R"({"days":null})", true},
      {R"({"name":"not a record file"})", false},
      {R"({"days":[]})", false},
      {R"({"days":{"2026-03-01":{"id":"a"}}})", false},
      {R"({"days":{"2026-03-01":[1]}})", false},
      {R"({"sleeps":{"2026-03-01":[]}})", false},
      {R"({"naps":"x"})", false},
  };
  // Each text must itself be valid JSON, or doc() fails the test whatever checkRecords says. The
  // temporary Json lives to the end of the full expression, so the result is read while the
  // document still exists.
  for (auto [text, ok] : cases) EXPECT_EQ(checkRecords(*doc(text)).isOk(), ok) << text;
}

}  // namespace
}  // namespace brovik
