// The user's records taken out of a document and put back into one: counting
// them by kind, the union of an imported document with the local one, and the
// CSV form of each kind. Pure functions on decoded documents; the store writes
// what they make (import and restore are writes like the page's).
//
// The four kinds and the sections that hold them:
//
// | kind     | section  | keyed by                                  |
// |----------|----------|-------------------------------------------|
// | drinks   | days     | entry id, in lists under day keys         |
// | sleep    | sleeps   | the calendar key of the wake time         |
// | naps     | naps     | entry id, in lists under calendar keys    |
// | sessions | sessions | entry id, in lists under day keys         |
//
// Error texts are meant for the user and are in Korean.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "store/json.h"

namespace brovik {

enum class RecordKind { drinks, sleep, naps, sessions };

inline constexpr std::array<RecordKind, 4> kRecordKinds = {RecordKind::drinks, RecordKind::sleep, RecordKind::naps,
                                                           RecordKind::sessions};

// "drinks", "sleep", "naps", "sessions": the kind's name in the API.
std::string_view kindName(RecordKind kind);
// The document member that holds the kind ("days", "sleeps", ...).
std::string_view sectionName(RecordKind kind);
// The kind named `name` (kindName's inverse); nullopt for anything else.
std::optional<RecordKind> kindNamed(std::string_view name);

// A number per kind.
struct KindCounts {
  std::array<std::int64_t, 4> n{};
  std::int64_t& operator[](RecordKind k) { return n[static_cast<size_t>(k)]; }
  std::int64_t operator[](RecordKind k) const { return n[static_cast<size_t>(k)]; }
  std::int64_t total() const { return n[0] + n[1] + n[2] + n[3]; }
};

// How many records of each kind the document holds, counted as the merge
// identifies them (an id counted once across all lists of its section).
KindCounts countRecords(const JsonValue& doc);

// Refuses a decoded document that cannot be a record document: an object
// with members of which none is a document member, or a record section of
// the wrong shape (not an object; a list that is not an array of objects; a
// sleep record that is not an object). Missing and null sections are empty.
Status checkRecords(const JsonValue& doc);

// The union of `incoming`'s records with `local`: every record of
// `incoming` whose identity `local` lacks is added (under `incoming`'s list
// key); a record present in both keeps `local`'s value. Only the four record
// sections are taken from `incoming`; everything else of `local` stays as it
// is. `added` and `unchanged` count `incoming`'s records by kind.
struct RecordUnion {
  JsonValue doc;  // lives in the arena passed in, pointing into both inputs
  KindCounts added, unchanged;
};
RecordUnion unionRecords(JsonArena& out, const JsonValue& local, const JsonValue& incoming);

// --- CSV ------------------------------------------------------------------
//
// One file per kind: UTF-8 with a byte order mark (so that spreadsheet
// programs read Korean), CRLF line ends, a header row, one row per record.
// Times are local date and time in ISO 8601 with the offset from UTC and,
// where not zero, milliseconds ("2026-03-01T08:30:00+09:00",
// "2026-03-01T08:30:05.250+09:00"), so that a file read back in another time
// zone names the same instants. "day" is the key of the list the record is
// in (for sleep, the record's key). A text that a spreadsheet would take for
// a formula (one that starts with "=", "+", "-", "@", a tab or a carriage
// return, after any apostrophes) is written with an apostrophe before it,
// which reading takes off again.
//
// | kind     | columns                          |
// |----------|----------------------------------|
// | drinks   | id,day,time,name,mg              |
// | sleep    | day,bed,wake,rating              |
// | naps     | id,day,start,end                 |
// | sessions | id,day,start,end,min,label       |

// The kind's header row, without the line end.
std::string_view csvHeader(RecordKind kind);

// The kind's records of `doc` as a CSV file, ordered by list key, then as
// listed. Members beyond the columns are not written; a column whose member
// is missing or of another type is left empty.
std::string recordsToCSV(const JsonValue& doc, RecordKind kind);

// A document holding only the kind's section, read from a CSV file of that
// kind. Accepts the byte order mark or none, CRLF or LF, columns in any order
// (exactly the kind's), times with or without milliseconds, seconds or an
// offset (without one, the local time zone's), "T" or a space between date
// and time, and an empty "day" (then taken from the time as the page would).
// Values are checked as the page checks what it adds. Errors name the line.
Result<Json> recordsFromCSV(std::string_view text, RecordKind kind);

// The local date of an instant, "YYYY-MM-DD".
std::string localDay(std::int64_t ms);

// An instant as the CSV writes it (local time with its offset).
std::string isoLocal(std::int64_t ms);
// The instant an ISO date and time names (see recordsFromCSV); nullopt for
// anything else.
std::optional<std::int64_t> parseIsoLocal(std::string_view text);

}  // namespace brovik
