// Snapshots of data.json that the user can restore: owner-only copies in the
// folder "backups" of the data folder, named by the local date and time they
// were made ("2026-03-01T083000.json", with "-2", "-3", ... for another in
// the same second), so that a listing by name is a listing by date.
//
// The store makes one on the first change of each local day (of the document
// as it was before that change) and one before every replacing restore; the
// folder keeps the snapshots of the 14 most recent days that have any and,
// of older ones, the newest of each of the 8 most recent weeks.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "store/records.h"

namespace brovik {

inline constexpr int kDailySnapshots = 14;
inline constexpr int kWeeklySnapshots = 8;

// The folder of `dataDir` that holds the snapshots.
std::filesystem::path snapshotDir(const std::filesystem::path& dataDir);

// A snapshot's name taken apart; nullopt for any other name (so that no name
// from a request can reach beyond the folder).
struct SnapshotName {
  std::string date;  // "YYYY-MM-DD"
  int hms = 0;       // HHMMSS as a number
  int seq = 1;       // 1, or N of a "-N" suffix
};
std::optional<SnapshotName> parseSnapshotName(std::string_view name);

// The name for a snapshot made at local time `local` that is not among
// `taken`.
std::string snapshotName(const std::tm& local, const std::vector<std::string>& taken);

// The snapshot names in `dir`, oldest first (a missing folder has none).
std::vector<std::string> snapshotNames(const std::filesystem::path& dir);

// Of `names` (snapshot names in any order), those the schedule no longer
// keeps.
std::vector<std::string> snapshotsToPrune(const std::vector<std::string>& names);

// Writes `text` as a new snapshot made at `local` (the folder is created
// owner-only when missing; the file is written atomically and owner-only),
// then removes what the schedule no longer keeps. Returns the new name.
Result<std::string> writeSnapshot(const std::filesystem::path& dir, std::string_view text, const std::tm& local);

struct SnapshotInfo {
  std::string name;
  std::int64_t time = 0;  // when it was made (ms since the epoch), from its name
  std::uint64_t size = 0;
  KindCounts counts;
};
// The snapshots with their sizes and record counts, newest first; a file
// that cannot be read or decoded is left out.
std::vector<SnapshotInfo> listSnapshots(const std::filesystem::path& dir);

// The text of the snapshot `name`. Errors: a name that is not a snapshot's,
// or one not in the folder (notFound), or an unreadable file.
Result<std::string> readSnapshot(const std::filesystem::path& dir, std::string_view name);

}  // namespace brovik
