// Passwords, session tokens and the throttle on failed logins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/status.h"

namespace brovik::server {

// Initialises libsodium; call once before anything below. An error when the
// library cannot start (no randomness source).
[[nodiscard]] Status initCrypto();

// Argon2id through crypto_pwhash_str with libsodium's "interactive" limits
// (2 passes over 64 MiB, about 0.1 s on a small server): slow enough to make
// an offline guess costly, quick enough for a login. The result holds the
// algorithm, its limits and the salt, so the limits can change later without
// breaking stored hashes.
[[nodiscard]] Result<std::string> hashPassword(std::string_view password);
// Constant-time check of `password` against a stored hash; false for a
// malformed hash. Runs at most two at a time (each needs 64 MiB), so a flood
// of logins cannot exhaust the server's memory; others wait their turn.
bool verifyPassword(std::string_view password, const std::string& hash);

// A fresh session token: 256 random bits, as 43 characters of URL-safe
// Base64 without padding (a cookie value needs no quoting).
std::string newToken();
// Whether `token` has the form newToken() makes (the server refuses other
// cookie values before touching the database).
bool wellFormedToken(std::string_view token);
// The SHA-256 of the token (32 bytes): what the database keeps, so a stolen
// copy of the database holds no usable session.
std::string tokenHash(std::string_view token);

// Failed logins, counted per key (an account name, an address). The first
// `freeFailures` - 1 failures in a row cost nothing (typos); from then on
// every failure locks the key for `base`, doubled with each further failure,
// up to `cap`. A success clears the key.
//
// Thread-safe. Times are milliseconds on one scale for every caller (the
// wall clock when several processes share the state).
class LoginThrottle {
 public:
  struct Config {
    int freeFailures = 5;
    int64_t baseMs = 1000;
    int64_t capMs = 15 * 60 * 1000;
  };
  virtual ~LoginThrottle() = default;

  // Milliseconds until `key` may try again (0: now).
  [[nodiscard]] virtual Result<int64_t> waitMs(const std::string& key, int64_t now) = 0;
  [[nodiscard]] virtual Status failure(const std::string& key, int64_t now) = 0;
  [[nodiscard]] virtual Status success(const std::string& key) = 0;

  // How long the `failures`-th failure in a row locks the key (0: not at all).
  static int64_t lockMs(const Config& c, int failures);
};

// The throttle of one process: state in memory only. A restart forgets it,
// which costs an attacker a restart of the server they do not control.
class Throttle : public LoginThrottle {
 public:
  explicit Throttle(Config c) : c_(c) {}

  Result<int64_t> waitMs(const std::string& key, int64_t now) override;
  Status failure(const std::string& key, int64_t now) override;
  Status success(const std::string& key) override;

 private:
  struct Entry {
    int failures = 0;
    int64_t until = 0;  // locked before this time
    int64_t last = 0;   // time of the last failure
  };
  void pruneLocked(int64_t now);

  Config c_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> keys_;
};

// One mutex per key, made on demand and dropped when unused. The login holds
// its account's and its address's for the whole check (throttle, password,
// count), so parallel guesses at one account are checked one after another
// and each sees the failures before it: without this, a burst of requests
// would all pass the throttle before the first failure was counted.
class KeyedLocks {
 public:
  class Guard {
   public:
    Guard(KeyedLocks* owner, std::string key);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    KeyedLocks* owner_;
    std::string key_;
  };
  // Blocks until `key` is free; held until the guard ends.
  Guard lock(std::string key) { return Guard(this, std::move(key)); }

 private:
  struct Slot {
    std::mutex m;
    int users = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Slot>> slots_;
};

}  // namespace brovik::server
