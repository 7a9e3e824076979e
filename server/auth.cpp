/*
 * Turns passwords into Argon2 hashes and checks them, makes and digests session tokens, and delays
 * repeated failures per key. Hashing and checking draw on one process-wide pool of slots, so
 * either waits while the pool is empty. In the throttle, failure() stores the time up to which
 * waitMs() reports a delay, and success() drops the entry; each call locks on its own, so the
 * sequence is not atomic without a KeyedLocks guard around it.
 */
#include "server/auth.h"

#include <sodium.h>

#include <algorithm>

namespace brovik::server {

namespace {

constexpr size_t kTokenBytes = 32;
constexpr size_t kTokenChars = 43;  // URL-safe Base64 of 32 bytes, no padding
constexpr int kHashSlots = 2;

// Counts Argon2 runs in progress; each holds 64 MiB.
struct HashSlots {
  std::mutex mu;
  std::condition_variable cv;
  int free = kHashSlots;
};
HashSlots& hashSlots() {
  static HashSlots s;
  return s;
}

// Holds one slot for its scope, so early returns and failed hashes give it back too.
class HashSlot {
 public:
  HashSlot() {
    auto& s = hashSlots();
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.free > 0; });
    --s.free;
  }
  ~HashSlot() {
    auto& s = hashSlots();
    {
      std::lock_guard lock(s.mu);
      ++s.free;
    }
    s.cv.notify_one();
  }
};

}  // namespace

Status initCrypto() {
  if (sodium_init() < 0) return Status::error("libsodium cannot start");
  return {};
}

Result<std::string> hashPassword(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  HashSlot slot;
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return Status::error("hashing the password failed (out of memory?)");
  return std::string(out);
}

bool verifyPassword(std::string_view password, const std::string& hash) {
  // An overlong or empty hash is refused before waiting for a slot.
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  HashSlot slot;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string newToken() {
  unsigned char raw[kTokenBytes];
  randombytes_buf(raw, sizeof raw);
  // 44 bytes: the 43 characters and the terminating NUL.
  char b64[sodium_base64_ENCODED_LEN(kTokenBytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(b64, sizeof b64, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(raw, sizeof raw);
  return std::string(b64);
}

bool wellFormedToken(std::string_view token) {
  return token.size() == kTokenChars && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

std::string tokenHash(std::string_view token) {
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  // The length is passed because the raw digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

// With the default limits the 15th failure gives over = 10: 1000 ms doubled ten times is 1024000,
// cut to 900000. Stopping at the cap also keeps the doubling from overflowing.
int64_t LoginThrottle::lockMs(const Config& c, int failures) {
  int over = failures - c.freeFailures;  // 0 at the fifth failure in a row
  if (over < 0) return 0;
  int64_t delay = c.baseMs;
  for (int i = 0; i < over && delay < c.capMs; ++i) delay *= 2;
  return std::min(delay, c.capMs);
}

Result<int64_t> Throttle::waitMs(const std::string& key, int64_t now) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return int64_t{0};
  return std::max<int64_t>(0, it->second.until - now);
}

Status Throttle::failure(const std::string& key, int64_t now) {
  std::lock_guard lock(mu_);
  // Must come before the entry is looked up: pruning may erase it, which would leave the reference
  // dangling.
  pruneLocked(now);
  Entry& e = keys_[key];
  e.failures = std::min(e.failures + 1, 1000);
  e.last = now;
  if (int64_t delay = lockMs(c_, e.failures); delay > 0) e.until = now + delay;
  return {};
}

Status Throttle::success(const std::string& key) {
  std::lock_guard lock(mu_);
  keys_.erase(key);
  return {};
}

void Throttle::pruneLocked(int64_t now) {
  // Bounds the memory an attacker can fill with made-up names: keys that are
  // no longer locked and whose last failure is a day old are forgotten (a
  // slow guesser starts over at five free tries a day per name).
  if (keys_.size() < 10000) return;
  constexpr int64_t kDay = 24 * 60 * 60 * 1000;
  std::erase_if(keys_, [&](const auto& kv) { return kv.second.until <= now && now - kv.second.last > kDay; });
  if (keys_.size() >= 100000) {
    // Still full: an attack with many names at once. Drop the unlocked ones.
    std::erase_if(keys_, [&](const auto& kv) { return kv.second.until <= now; });
  }
}

KeyedLocks::Guard::Guard(KeyedLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {
  Slot* slot;
  {
    std::lock_guard lock(owner_->mu_);
    auto& p = owner_->slots_[key_];
    if (!p) p = std::make_unique<Slot>();
    // Counted before waiting on the slot's mutex, so a guard that ends meanwhile does not erase
    // the slot.
    ++p->users;
    slot = p.get();
  }
  // Taken after mu_ is released: waiting here with it held would block other keys and the
  // destructor that has to unlock this one.
  slot->m.lock();
}

KeyedLocks::Guard::~Guard() {
  std::lock_guard lock(owner_->mu_);
  auto it = owner_->slots_.find(key_);
  // Unlocked before the erase, since destroying a locked mutex is undefined; mu_ keeps new users
  // out until the count is settled.
  it->second->m.unlock();
  if (--it->second->users == 0) owner_->slots_.erase(it);
}

}  // namespace brovik::server
