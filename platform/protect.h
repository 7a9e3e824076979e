// Protection of a secret (the sync session token) for the current user, so
// that the bytes kept in the data folder are useless on their own: on Windows
// the per-user data-protection functions; on Linux AES-256-GCM under a random
// key kept owner-only in the user's state folder (outside the data folder),
// so a copied data folder cannot be turned back into the secret.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace brovik {

// The protected form of `plain`, or an error with the system's text.
// Thread-safe. On Linux the first call creates the key when there is none.
Result<std::string> protectSecret(std::string_view plain);

// The secret inside `blob`; an error when the blob was damaged, made by
// another user or on another machine (Linux: under another key). Never
// returns partial output. Thread-safe.
Result<std::string> unprotectSecret(std::string_view blob);

// Linux only: where the key lives ($XDG_STATE_HOME, else ~/.local/state, then
// "brovik/sync-key"). Read on every call, so tests can move it through
// XDG_STATE_HOME.
std::string protectKeyPathForTests();

}  // namespace brovik
