// Who may use the local service: a key per data folder that only the user's
// own processes can read, and the port the folder's service prefers, so that
// an open page finds the program again at the same address after a restart.
//
// Both are kept in access.json in the data folder, owner-only, beside
// data.json: whoever can read the key there can read the records anyway, and
// the key lives exactly as long as the folder it guards.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/status.h"

namespace brovik {

struct LocalAccess {
  std::string key;      // 64 lower-case hex characters (256 random bits)
  int port = 0;         // the port last served on; 0 when none is remembered
  bool newKey = false;  // the key was made now: saveAccess must keep it
};

// Whether `text` has the form of a key.
bool isAccessKey(std::string_view text);

// The access record of the folder `dir`. A missing or unusable access.json
// gives a new random key and no port (saveAccess keeps it); only a failure of
// the random source is an error.
Result<LocalAccess> loadAccess(const std::filesystem::path& dir);

// Writes access.json in `dir` (owner-only, replaced whole). Call only as the
// folder's owning instance.
Status saveAccess(const std::filesystem::path& dir, const LocalAccess& access);

// The port a folder prefers before it remembers one: from SHA-256 of its path,
// in 20000..31999, below the ranges from which Linux and Windows pick
// outgoing ports, so the program rarely finds it taken.
int derivedPort(const std::filesystem::path& dir);

}  // namespace brovik
