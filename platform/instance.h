// The sign that one process owns a data folder (a named lock that the system
// releases when the process ends, however it ends), and the hashing and
// random bytes its name and the program's keys are made from.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/status.h"

namespace brovik {

// SHA-256 of `bytes` (the system's own implementation: BCrypt on Windows,
// libcrypto on Linux).
std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// HMAC-SHA-256 of `message` under `key` (any length), built on sha256.
std::array<std::uint8_t, 32> hmacSha256(std::string_view key, std::string_view message);

// The proof that a program knows the access `key`, for a `nonce` sent to its
// `port` (GET /api/hello): hex HMAC-SHA-256 of "<nonce>:<port>". The page,
// the service and a second start all compute it the same way.
std::string helloProof(std::string_view key, std::string_view nonce, int port);

// `n` bytes from the system's random source (getrandom; BCryptGenRandom), or
// an error when it gives none.
Result<std::string> randomBytes(size_t n);

// Lower-case hex of `bytes`.
std::string toHex(std::string_view bytes);

enum class InstanceLock {
  owner,    // this process holds the lock now, for the rest of its life
  taken,    // another live process holds it
  unknown,  // the lock could not be made; the caller runs as if alone
};

// Takes the lock `name` ("Local\Brovik" or "Local\Brovik-<16 hex>") and
// never releases it. Windows: the named mutex in the logon's namespace.
// Linux: an flock'd file named after the part past "Local\" in the user's
// runtime folder ($XDG_RUNTIME_DIR, else a private folder under /tmp).
// Call once per name per process.
InstanceLock holdInstanceLock(const std::string& name);

// Takes the lock of the existing folder `dir` itself, whatever path names it
// (another spelling, a symbolic link), and never releases it: the lock of
// holdInstanceLock named after the folder's identity (Linux: its device and
// inode; Windows: its volume and file index).
InstanceLock holdFolderLock(const std::filesystem::path& dir);

}  // namespace brovik
