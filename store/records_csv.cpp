// The CSV form of the records (see records.h).
//
// Written and read by hand: the files are small (at most a document's worth)
// and use a fixed subset of RFC 4180 (comma separator, fields quoted with
// doubled quotes inside, CRLF or LF). Debian's CSV libraries were weighed:
// libcsv (C, callbacks) and libfccp (fast-cpp-csv-parser, header-only, reads
// only) exist as Linux packages but not for the MinGW build, and both would
// still leave the parts that matter here (the columns, times and checks) to
// us; the tokenizer they would replace is forty lines.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "platform/localtime.h"
#include "store/civil.h"
#include "store/records.h"

namespace brovik {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::int64_t kDayMs = 86400000;
constexpr int kDayShiftHours = 5;  // a tracker day runs from 05:00 to 05:00

std::string dateKey(const Civil& c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(c.y), c.m, c.d);
  return buf;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// --- the CSV tokenizer -----------------------------------------------------

void appendField(std::string& out, std::string_view v) {
  if (v.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += v;
    return;
  }
  out += '"';
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// A spreadsheet that opens the file takes a cell that starts with one of
// these for a formula (which may fetch an address, or run a command).
bool formulaLead(char c) { return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r'; }

// A text that is written with an apostrophe before it, so that spreadsheets
// show it as text: one that starts with a formula lead, or with apostrophes
// and then one (which makes taking the apostrophe off again exact).
bool guardedText(std::string_view v) {
  size_t i = v.find_first_not_of('\'');
  return i != std::string_view::npos && formulaLead(v[i]);
}

// A text cell as it was before the file was written.
std::string_view unguarded(std::string_view v) {
  if (v.starts_with('\'') && guardedText(v)) v.remove_prefix(1);
  return v;
}

struct Row {
  size_t line = 0;                  // 1-based line of the row's first field
  size_t count = 0;                 // how many fields it has
  std::vector<std::string> fields;  // the first of them, up to the reader's limit
};

// Reads the rows one at a time, so that a file is never held as a whole
// table: a field costs far more than the byte of a comma that makes it.
class CsvRows {
 public:
  CsvRows(std::string_view text, size_t maxFields) : text_(text), maxFields_(maxFields) {}

  // The next row that is not blank into `row`; false at the end.
  Result<bool> next(Row& row) {
    std::string_view text = text_;
    size_t& i = i_;
    size_t& line = line_;
    while (i < text.size()) {
      row.line = line;
      row.count = 0;
      row.fields.clear();
      for (;;) {
        std::string field;
        if (i < text.size() && text[i] == '"') {
          const size_t openedAt = line;
          ++i;
          for (;;) {
            if (i >= text.size()) return Status::error(std::to_string(openedAt) + "번째 줄: 따옴표가 닫히지 않았어요.");
            char c = text[i++];
            if (c == '"') {
              if (i < text.size() && text[i] == '"') {
                field += '"';
                ++i;
                continue;
              }
              break;
            }
            if (c == '\n') ++line;
            field += c;
          }
          if (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n')
            return Status::error(std::to_string(line) + "번째 줄: 따옴표 뒤에 글자가 있어요.");
        } else {
          while (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
            if (text[i] == '"') return Status::error(std::to_string(line) + "번째 줄: 따옴표가 칸 가운데 있어요.");
            field += text[i++];
          }
        }
        if (row.count++ < maxFields_) row.fields.push_back(std::move(field));
        if (i < text.size() && text[i] == ',') {
          ++i;
          continue;
        }
        break;
      }
      if (i < text.size() && text[i] == '\r') ++i;
      if (i < text.size() && text[i] == '\n') ++i;
      ++line;
      // Blank lines (a spreadsheet's trailing ones) are no records.
      if (row.count == 1 && row.fields[0].empty()) continue;
      return true;
    }
    return false;
  }

 private:
  std::string_view text_;
  size_t maxFields_;
  size_t i_ = 0, line_ = 1;
};

// --- the columns -------------------------------------------------------------

std::vector<std::string_view> columnsOf(RecordKind kind) {
  std::vector<std::string_view> cols;
  std::string_view h = csvHeader(kind);
  while (!h.empty()) {
    size_t comma = h.find(',');
    cols.push_back(h.substr(0, comma));
    h = comma == std::string_view::npos ? std::string_view() : h.substr(comma + 1);
  }
  return cols;
}

void appendNumberField(std::string& out, const JsonValue* v) {
  if (v != nullptr && v->isNumber()) appendJSONNumber(out, v->asNumber());
}

void appendTimeField(std::string& out, const JsonValue* v) {
  if (v != nullptr && v->isNumber() && std::isfinite(v->asNumber()))
    out += isoLocal(static_cast<std::int64_t>(std::floor(v->asNumber())));
}

void appendTextField(std::string& out, const JsonValue* v) {
  if (v == nullptr || !v->isString()) return;
  std::string_view text = v->asString();
  if (guardedText(text)) return appendField(out, "'" + std::string(text));
  appendField(out, text);
}

// One record's row in the kind's column order.
void appendRow(std::string& out, RecordKind kind, std::string_view day, const JsonValue& e) {
  bool first = true;
  for (std::string_view col : columnsOf(kind)) {
    if (!first) out += ',';
    first = false;
    if (col == "day") {
      appendField(out, day);
    } else if (col == "id" || col == "name" || col == "label") {
      appendTextField(out, e.find(col));
    } else if (col == "mg" || col == "min" || col == "rating") {
      appendNumberField(out, e.find(col));
    } else {
      appendTimeField(out, e.find(col == "time" ? "t" : col));
    }
  }
  out += "\r\n";
}

// A parsed time cell: the instant and the local date and hour it shows.
struct CellTime {
  std::int64_t ms;
  Civil date;
  int hour;
};

bool digits(std::string_view s, size_t at, size_t n, int& v) {
  if (at + n > s.size()) return false;
  v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<CellTime> parseCellTime(std::string_view s) {
  int y, mo, d, h, mi, sec = 0, frac = 0;
  if (!digits(s, 0, 4, y) || s.size() < 16 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi))
    return std::nullopt;
  size_t i = 16;
  if (i < s.size() && s[i] == ':') {
    if (!digits(s, i + 1, 2, sec)) return std::nullopt;
    i += 3;
    if (i < s.size() && s[i] == '.') {
      // Milliseconds: up to three digits, read as a fraction of a second.
      size_t n = 0;
      int scale = 100;
      for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n) {
        if (n >= 3) return std::nullopt;
        frac += (s[i] - '0') * scale;
        scale /= 10;
      }
      if (n == 0) return std::nullopt;
    }
  }
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  const std::int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  const Civil date = civilFromDays(days);
  if (date.m != static_cast<unsigned>(mo) || date.d != static_cast<unsigned>(d)) return std::nullopt;  // 02-30
  CellTime out{0, date, h};
  std::string_view zone = s.substr(i);
  if (zone.empty()) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    auto t = fromLocalTime(tm);
    if (!t) return std::nullopt;
    out.ms = *t + frac;
    return out;
  }
  int offset = 0;  // minutes east of UTC
  if (zone != "Z") {
    int oh, om;
    if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
    if (zone.size() == 6 && zone[3] == ':' && digits(zone, 1, 2, oh) && digits(zone, 4, 2, om)) {
    } else if (zone.size() == 5 && digits(zone, 1, 2, oh) && digits(zone, 3, 2, om)) {
    } else {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 60 + om) * (zone[0] == '-' ? -1 : 1);
  }
  out.ms = days * kDayMs + ((h * 60 + mi - offset) * 60 + sec) * std::int64_t{1000} + frac;
  return out;
}

std::optional<double> parseNumber(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

bool validDay(std::string_view s) {
  auto t = parseCellTime(std::string(s) + "T00:00Z");
  return s.size() == 10 && t.has_value();
}

// The list key a record gets from its time, as the page gives it: the local
// date, for drinks and sessions of the moment five hours earlier.
std::string keyFromTime(const CellTime& t, RecordKind kind) {
  bool early = (kind == RecordKind::drinks || kind == RecordKind::sessions) && t.hour < kDayShiftHours;
  return dateKey(early ? civilFromDays(daysFromCivil(t.date.y, t.date.m, t.date.d) - 1) : t.date);
}

// Reads one row into (list key, record); the error is the text after "N번째 줄: ".
struct RowReader {
  const std::map<std::string_view, size_t>& at;
  const Row& row;
  std::string error;

  std::string_view cell(std::string_view col) const { return row.fields[at.at(col)]; }
  std::string_view text(std::string_view col) const { return unguarded(cell(col)); }
  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }
  bool time(std::string_view col, std::optional<CellTime>& out) {
    out = parseCellTime(cell(col));
    return out ? true : fail(std::string(col) + " 칸의 시각을 읽지 못했어요 (\"" + std::string(cell(col)) + "\").");
  }
  bool number(std::string_view col, double& out) {
    auto v = parseNumber(cell(col));
    if (!v) return fail(std::string(col) + " 칸의 숫자를 읽지 못했어요 (\"" + std::string(cell(col)) + "\").");
    out = *v;
    return true;
  }
  bool id(std::string& out) {
    out = text("id");
    return out.empty() ? fail("id 칸이 비어 있어요.") : true;
  }
  bool day(const CellTime& from, RecordKind kind, std::string& out) {
    out = cell("day");
    if (out.empty()) out = keyFromTime(from, kind);
    return validDay(out) ? true : fail("day 칸의 날짜를 읽지 못했어요 (\"" + out + "\").");
  }
};

}  // namespace

std::string_view csvHeader(RecordKind kind) {
  switch (kind) {
    case RecordKind::drinks: return "id,day,time,name,mg";
    case RecordKind::sleep: return "day,bed,wake,rating";
    case RecordKind::naps: return "id,day,start,end";
    case RecordKind::sessions: return "id,day,start,end,min,label";
  }
  return {};
}

std::string isoLocal(std::int64_t ms) {
  const std::int64_t secs = floorDiv(ms, 1000);
  const int milli = static_cast<int>(ms - secs * 1000);
  const std::tm tm = localTime(secs * 1000);
  // The offset is what the local clock shows minus the instant.
  const std::int64_t shown = daysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                           static_cast<unsigned>(tm.tm_mday)) *
                                 86400 +
                             tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  const std::int64_t offsetMin = (shown - secs) / 60;
  const std::int64_t absMin = offsetMin < 0 ? -offsetMin : offsetMin;
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (milli != 0) n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%03d", milli);
  std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "%c%02d:%02d", offsetMin < 0 ? '-' : '+',
                static_cast<int>(absMin / 60), static_cast<int>(absMin % 60));
  return buf;
}

std::string localDay(std::int64_t ms) {
  const std::tm tm = localTime(ms);
  return dateKey({tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)});
}

std::optional<std::int64_t> parseIsoLocal(std::string_view text) {
  auto t = parseCellTime(text);
  return t ? std::optional<std::int64_t>(t->ms) : std::nullopt;
}

std::string recordsToCSV(const JsonValue& doc, RecordKind kind) {
  std::string out(kBom);
  out += csvHeader(kind);
  out += "\r\n";
  const JsonValue* section = doc.find(sectionName(kind));
  if (section == nullptr) return out;
  for (const JsonMember& list : section->members()) {
    if (kind == RecordKind::sleep) {
      if (list.value.isObject()) appendRow(out, kind, list.name, list.value);
      continue;
    }
    for (const JsonValue& e : list.value.elements())
      if (e.isObject()) appendRow(out, kind, list.name, e);
  }
  return out;
}

Result<Json> recordsFromCSV(std::string_view text, RecordKind kind) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  const std::vector<std::string_view> cols = columnsOf(kind);
  const std::string want(csvHeader(kind));
  // One field past the columns tells a row that has too many.
  CsvRows rows(text, cols.size() + 1);
  Row header;
  auto got = rows.next(header);
  if (!got.isOk()) return got.status();
  if (!*got) return Status::error("빈 파일이에요. 첫 줄은 " + want + " 이어야 해요.");
  std::map<std::string_view, size_t> at;
  for (size_t i = 0; i < header.fields.size(); ++i) {
    auto col = std::find(cols.begin(), cols.end(), header.fields[i]);
    if (col == cols.end() || at.contains(*col)) {
      at.clear();
      break;
    }
    at[*col] = i;
  }
  if (at.size() != cols.size())
    return Status::error(std::string(kindName(kind)) + " CSV의 열이 아니에요. 첫 줄은 " + want + " 이어야 해요.");

  auto arena = std::make_shared<JsonArena>();
  std::map<std::string, std::vector<JsonValue>> lists;  // list key -> entries, in row order
  std::vector<JsonMember> sleeps;
  std::set<std::string> seen;
  for (Row row;;) {
    got = rows.next(row);
    if (!got.isOk()) return got.status();
    if (!*got) break;
    auto lineError = [&](const std::string& text) {
      return Status::error(std::to_string(row.line) + "번째 줄: " + text);
    };
    if (row.count != cols.size())
      return lineError("칸이 " + std::to_string(row.count) + "개예요 (" + std::to_string(cols.size()) +
                       "개여야 해요).");
    RowReader rd{at, row, {}};
    std::vector<JsonMember> m;
    std::string id, day;
    bool ok = true;
    switch (kind) {
      case RecordKind::drinks: {
        std::optional<CellTime> t;
        double mg = 0;
        ok = rd.id(id) && rd.time("time", t) && rd.number("mg", mg) && rd.day(*t, kind, day);
        if (ok && !(mg > 0 && mg <= 1000)) ok = rd.fail("mg는 0보다 크고 1000 이하여야 해요.");
        if (ok)
          m = {{"id", arena->string(id)},
               {"t", JsonValue::number(static_cast<double>(t->ms))},
               {"mg", JsonValue::number(mg)},
               {"name", arena->string(rd.text("name"))}};
        break;
      }
      case RecordKind::sleep: {
        std::optional<CellTime> bed, wake;
        double rating = 0;
        ok = rd.time("bed", bed) && rd.time("wake", wake) && rd.day(*wake, kind, day) &&
             (rd.cell("rating").empty() || rd.number("rating", rating));
        if (ok && bed->ms >= wake->ms) ok = rd.fail("잠든 시각이 일어난 시각보다 앞서야 해요.");
        if (ok && (rating < 0 || rating > 5 || rating != std::floor(rating)))
          ok = rd.fail("rating은 0부터 5까지의 정수여야 해요.");
        id = day;
        if (ok)
          m = {{"bed", JsonValue::number(static_cast<double>(bed->ms))},
               {"wake", JsonValue::number(static_cast<double>(wake->ms))},
               {"rating", JsonValue::number(rating)}};
        break;
      }
      case RecordKind::naps: {
        std::optional<CellTime> start, end;
        ok = rd.id(id) && rd.time("start", start) && rd.time("end", end) && rd.day(*start, kind, day);
        if (ok && end->ms <= start->ms) ok = rd.fail("끝난 시각이 시작 시각보다 뒤여야 해요.");
        if (ok)
          m = {{"id", arena->string(id)},
               {"start", JsonValue::number(static_cast<double>(start->ms))},
               {"end", JsonValue::number(static_cast<double>(end->ms))}};
        break;
      }
      case RecordKind::sessions: {
        std::optional<CellTime> start, end;
        double min = 0;
        ok = rd.id(id) && rd.time("start", start) && rd.time("end", end) && rd.number("min", min) &&
             rd.day(*start, kind, day);
        if (ok && end->ms < start->ms) ok = rd.fail("끝난 시각이 시작 시각보다 앞이에요.");
        if (ok && min < 0) ok = rd.fail("min은 0 이상이어야 해요.");
        if (ok)
          m = {{"id", arena->string(id)},
               {"start", JsonValue::number(static_cast<double>(start->ms))},
               {"end", JsonValue::number(static_cast<double>(end->ms))},
               {"min", JsonValue::number(min)},
               {"label", arena->string(rd.text("label"))}};
        break;
      }
    }
    if (!ok) return lineError(rd.error);
    if (!seen.insert(id).second)
      return lineError(std::string(kind == RecordKind::sleep ? "day" : "id") + " \"" + id + "\"가 두 번 나와요.");
    JsonValue entry = arena->object(m);
    if (kind == RecordKind::sleep)
      sleeps.push_back({arena->copy(day), entry});
    else
      lists[day].push_back(entry);
  }
  std::vector<JsonMember> section;
  for (auto& [key, entries] : lists) section.push_back({arena->copy(key), arena->array(entries)});
  JsonValue sec = arena->objectWithNames(kind == RecordKind::sleep ? sleeps : section);
  JsonMember top{sectionName(kind), sec};
  JsonValue doc = arena->objectWithNames({&top, 1});
  return Json(std::move(arena), doc);
}

}  // namespace brovik
