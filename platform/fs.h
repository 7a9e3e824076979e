// File primitives that need the operating system's own calls: owner-only
// creation, flushing to the disk, and a rename that is durable once it
// returns. Paths are std::filesystem paths (UTF-16 on Windows). Every function
// is thread-safe and returns failures as values; error texts name the file and
// carry the system's own message in UTF-8.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace brovik {

// The whole content of a file. A file (or folder on its path) that does not
// exist is a Status::notFound failure, so callers can tell "absent" from
// "unreadable".
Result<std::string> readFile(const std::filesystem::path& file);

// Creates or truncates `file` with owner-only access, writes all bytes, and
// when `flushToDisk` is set waits until they reach the disk (fsync /
// FlushFileBuffers). Returns the first failure of write or flush before that
// of close. When anything fails after the file was opened, the file is
// removed (it would hold a torn copy); when opening fails, whatever is at
// `file` is left alone.
Status writeFile(const std::filesystem::path& file, std::string_view bytes, bool flushToDisk);

// writeFile with the flush to the disk, running `meanwhile` (when not empty)
// on the calling thread while the bytes go to the disk (after they were
// handed to the system, before the wait for the disk), so that work on the
// same bytes costs no time of its own. Linux: the disk's writing is started
// (sync_file_range) before `meanwhile` runs; Windows: the bytes are written
// and flushed on a second thread (one after the other when none can be had).
// When `meanwhile` fails, its failure is returned and the file is removed;
// otherwise writeFile's result. `bytes` must stay valid until this returns.
//
// With `reuseBlocks`, a file already at `file` is written over from its start
// and then cut to the new length, rather than emptied first: the file system
// writes into the blocks the file has instead of freeing them and finding
// new ones, which on Linux costs a good part of a large write (Windows: as
// without). Only a regular file with no other name is written over; a link
// of any kind is removed and a new file made, so that no other file changes.
Status writeFileWhile(const std::filesystem::path& file, std::string_view bytes,
                      const std::function<Status()>& meanwhile, bool reuseBlocks = false);

// Renames `from` over `to`, replacing an existing file, so that the new name
// survives a power cut once this returns: on Linux the folder is flushed after
// the rename; on Windows the move is done write-through. Only the rename's own
// failure is reported: once it has happened the new file is in place, and a
// failed folder flush must not make the caller believe the old one still is.
Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Swaps the files two existing names stand for, in one step: neither name is
// ever missing (renameat2 with RENAME_EXCHANGE on Linux). Nothing is flushed.
// Where the system or the file system cannot (Windows, some file systems), or
// either name is missing, a failure that changed nothing.
Status exchangeFiles(const std::filesystem::path& a, const std::filesystem::path& b);

// Removes what is at `file` when it is a file (or a link), so that the name
// can be created afresh: a name left by a crash may be a second name of
// another file (a hard link), which writing through would change. A folder
// there is left alone (a write that follows then fails). Errors other than
// "nothing there" are returned.
Status clearStaleName(const std::filesystem::path& file);

// Writes a file so that readers, and the disk after a power cut, see either
// the old content or all of the new: path + ".tmp" (owner-only) is written,
// flushed to the disk and renamed over `file`. The temporary file is removed
// when anything fails. Thread-safe for different paths.
Status writeAtomic(const std::filesystem::path& file, std::string_view bytes);

// Copies a file's bytes to `dst` (created or truncated, owner-only), without
// flushing. Errors of reading `src` (notFound when it is absent; `dst` is then
// left alone) or writing `dst` are returned.
Status copyFile(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace brovik
