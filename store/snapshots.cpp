/*
 * Turns a local time into a backup file name and back, and thins a folder of such files to a
 * schedule. A snapshot's day, order and time come from its name alone, so parseSnapshotName is the
 * gate that listing, pruning and reading go through. A write lists the folder, picks a free name,
 * stores the text and only then deletes what the schedule drops. No state is kept between calls;
 * the folder is listed afresh.
 */
#include "store/snapshots.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <system_error>
#include <tuple>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/localtime.h"
#include "store/civil.h"
#include "store/json.h"

namespace brovik {

namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Does no checking: callers pass digits that allDigits has already accepted, at most six of them,
// so the value fits an int.
int toInt(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Newest first.
bool newer(const SnapshotName& a, const SnapshotName& b) {
  // Dates compare as text because their fields have fixed widths. The suffix compares as a number,
  // so "-10" is newer than "-9".
  return std::tie(a.date, a.hms, a.seq) > std::tie(b.date, b.hms, b.seq);
}

std::int64_t dayNumber(const std::string& date) {
  return daysFromCivil(toInt(date.substr(0, 4)), static_cast<unsigned>(toInt(date.substr(5, 2))),
                       static_cast<unsigned>(toInt(date.substr(8, 2))));
}

// Weeks begin on Monday; 1970-01-05 (day 4) was one.
std::int64_t weekNumber(const std::string& date) {
  std::int64_t d = dayNumber(date) - 4;
  // Division truncates toward zero, so negative days are shifted to round down: d = -1 and d = -7
  // both give week -1, d = -8 gives -2. A plain d / 7 would put -6 to 6 in one week.
  return d >= 0 ? d / 7 : (d - 6) / 7;
}

}  // namespace

std::filesystem::path snapshotDir(const std::filesystem::path& dataDir) { return dataDir / "backups"; }

std::optional<SnapshotName> parseSnapshotName(std::string_view name) {
  // YYYY-MM-DDTHHMMSS[-N].json, nothing else: no separators, no dots but the
  // one before "json", so the name stays inside the folder on every system.
  if (!name.ends_with(".json") || name.size() < 22) return std::nullopt;
  // The length check leaves at least 17 characters here, so the fixed offsets below are in range
  // and `rest` may be empty.
  name.remove_suffix(5);
  std::string_view date = name.substr(0, 10), time = name.substr(11, 6), rest = name.substr(17);
  if (!allDigits(date.substr(0, 4)) || date[4] != '-' || !allDigits(date.substr(5, 2)) || date[7] != '-' ||
      !allDigits(date.substr(8, 2)) || name[10] != 'T' || !allDigits(time) || time.size() != 6)
    return std::nullopt;
  SnapshotName out{std::string(date), toInt(time), 1};
  if (!rest.empty()) {
    if (rest[0] != '-' || rest.size() > 5 || !allDigits(rest.substr(1))) return std::nullopt;
    out.seq = toInt(rest.substr(1));
    // Refusing "-1" and a leading zero gives each time and number a single spelling.
    if (out.seq < 2 || rest[1] == '0') return std::nullopt;
  }
  const int mo = toInt(date.substr(5, 2)), d = toInt(date.substr(8, 2));
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || out.hms / 10000 > 23 || out.hms / 100 % 100 > 59 || out.hms % 100 > 59)
    return std::nullopt;
  return out;
}

std::string snapshotName(const std::tm& local, const std::vector<std::string>& taken) {
  char base[80];
  std::snprintf(base, sizeof base, "%04d-%02d-%02dT%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string name = std::string(base) + ".json";
  // Counting starts at 2 because a name without a suffix parses as number 1.
  for (int seq = 2; std::find(taken.begin(), taken.end(), name) != taken.end(); ++seq)
    name = std::string(base) + "-" + std::to_string(seq) + ".json";
  return name;
}

std::vector<std::string> snapshotNames(const std::filesystem::path& dir) {
  std::vector<std::pair<SnapshotName, std::string>> found;
  std::error_code ec;
  // A missing folder sets `ec` at once and gives an empty list; an error midway ends the list with
  // what was found so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (auto parsed = parseSnapshotName(name); parsed && it->is_regular_file(ec)) found.emplace_back(*parsed, name);
  }
  // The swapped arguments turn newest first into oldest first.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return newer(b.first, a.first); });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::vector<std::string> snapshotsToPrune(const std::vector<std::string>& names) {
  std::vector<std::pair<SnapshotName, std::string>> all;
  for (const std::string& n : names)
    if (auto p = parseSnapshotName(n)) all.emplace_back(*p, n);
  // The loop relies on this order: the first name it meets of a day or week is the newest one.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return newer(a.first, b.first); });
  std::set<std::string> days;
  std::set<std::int64_t> weeks;
  std::vector<std::string> prune;
  for (const auto& [parsed, name] : all) {
    // Every snapshot of the most recent days (a day with restores has more
    // than one); of older days, the newest of each week.
    if (days.contains(parsed.date)) continue;
    // Counts days that have a snapshot, not calendar days, so gaps use up no places.
    if (days.size() < static_cast<size_t>(kDailySnapshots)) {
      days.insert(parsed.date);
      continue;
    }
    std::int64_t week = weekNumber(parsed.date);
    // A week is claimed only by a day past the daily quota. If that quota ends at Wednesday
    // 2026-03-18, 03-17 still claims the same week, and 03-16 is then pruned.
    if (!weeks.contains(week) && weeks.size() < static_cast<size_t>(kWeeklySnapshots)) {
      weeks.insert(week);
      continue;
    }
    prune.push_back(name);
  }
  return prune;
}

Result<std::string> writeSnapshot(const std::filesystem::path& dir, std::string_view text, const std::tm& local) {
  if (Status st = createPrivateDirs(dir); !st.isOk()) return st;
  std::vector<std::string> names = snapshotNames(dir);
  std::string name = snapshotName(local, names);
  // Returning here on failure means no old snapshot is deleted unless the new one was stored.
  if (Status st = writeAtomic(dir / name, text); !st.isOk()) return st;
  // The new name must count too, since a new day can push the oldest daily one under the weekly
  // rule.
  names.push_back(name);
  for (const std::string& old : snapshotsToPrune(names)) {
    std::error_code ec;
    std::filesystem::remove(dir / old, ec);  // one left behind is removed next time
  }
  return name;
}

std::vector<SnapshotInfo> listSnapshots(const std::filesystem::path& dir) {
  std::vector<SnapshotInfo> out;
  std::vector<std::string> names = snapshotNames(dir);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    auto text = readFile(dir / *it);
    if (!text.isOk()) continue;
    auto doc = decodeObj(*text);
    if (!doc.isOk()) continue;
    // Always has a value, as snapshotNames returns only names that parse.
    SnapshotName n = *parseSnapshotName(*it);
    std::tm tm{};
    tm.tm_year = toInt(n.date.substr(0, 4)) - 1900;
    tm.tm_mon = toInt(n.date.substr(5, 2)) - 1;
    tm.tm_mday = toInt(n.date.substr(8, 2));
    // For example, 83015 splits into 8, 30 and 15.
    tm.tm_hour = n.hms / 10000;
    tm.tm_min = n.hms / 100 % 100;
    tm.tm_sec = n.hms % 100;
    out.push_back({*it, fromLocalTime(tm).value_or(0), text->size(), countRecords(**doc)});
  }
  return out;
}

Result<std::string> readSnapshot(const std::filesystem::path& dir, std::string_view name) {
  if (!parseSnapshotName(name)) return Status::error("백업 이름이 아니에요.");
  std::vector<std::string> names = snapshotNames(dir);
  // A well-formed name must also match a regular file listed in the folder before a path is built
  // from it.
  if (std::find(names.begin(), names.end(), name) == names.end()) return Status::notFound("그런 백업이 없어요.");
  return readFile(dir / std::string(name));
}

}  // namespace brovik
