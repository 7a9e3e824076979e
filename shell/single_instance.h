// One instance per data folder. A second start for the same folder asks the
// running instance to show its window (POST /api/focus) and ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace brovik {

// "Local\Brovik" for the default folder (option empty); otherwise
// "Local\Brovik-" and the first 8 bytes of SHA-256 of the option's UTF-8
// text exactly as typed, in lower-case hex. Folders spelled differently are
// different instances on purpose: no cleaning, no case folding.
std::string instanceLockName(const std::string& dataOption);

// True when the instance whose instance.json is in `dir` proved that it knows
// the key from that record (GET "/api/hello") and then answered POST
// "/api/focus" (with that key, no Origin) with 204, each within 3 s.
bool askExistingToFocus(const std::filesystem::path& dir);

// True when another process owns the folder (its lock by name, or the
// folder's own lock, see holdFolderLock): it has then been asked to show
// its window, or the user was told in a message box after five failed tries
// (`retryDelay` apart); the caller ends at once. False when this process is
// the owner now, or when the lock cannot be made (then it runs as if alone).
// Holds the lock for the rest of the process.
bool focusExisting(const std::string& dataOption, const std::filesystem::path& dir,
                   std::chrono::milliseconds retryDelay = std::chrono::milliseconds(400));

}  // namespace brovik
