#include "platform/protect.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

// Only the types and constants: libcrypto itself is loaded on first use (see
// Crypto below), so a program that never links an account never loads it.
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/dynlib_linux.h"
#include "platform/env.h"
#include "platform/fd_linux.h"
#include "platform/xdg_linux.h"

namespace brovik {
namespace {

// The cipher functions of OpenSSL 3's libcrypto (Debian's libssl3), found on
// first use. Immutable once loaded.
struct Crypto {
  EVP_CIPHER_CTX* (*ctxNew)() = nullptr;
  void (*ctxFree)(EVP_CIPHER_CTX*) = nullptr;
  int (*ctxCtrl)(EVP_CIPHER_CTX*, int, int, void*) = nullptr;
  const EVP_CIPHER* (*aes256gcm)() = nullptr;
  int (*encryptInit)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*, const unsigned char*) = nullptr;
  int (*encryptUpdate)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int) = nullptr;
  int (*encryptFinal)(EVP_CIPHER_CTX*, unsigned char*, int*) = nullptr;
  int (*decryptInit)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*, const unsigned char*) = nullptr;
  int (*decryptUpdate)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int) = nullptr;
  int (*decryptFinal)(EVP_CIPHER_CTX*, unsigned char*, int*) = nullptr;
  bool ready = false;
};

Crypto loadCrypto() {
  Crypto c;
  void* lib = openLibrary("libcrypto.so.3");
  if (!lib) return c;
  c.ready =
      bindSymbol(lib, "EVP_CIPHER_CTX_new", c.ctxNew) && bindSymbol(lib, "EVP_CIPHER_CTX_free", c.ctxFree) &&
      bindSymbol(lib, "EVP_CIPHER_CTX_ctrl", c.ctxCtrl) && bindSymbol(lib, "EVP_aes_256_gcm", c.aes256gcm) &&
      bindSymbol(lib, "EVP_EncryptInit_ex", c.encryptInit) && bindSymbol(lib, "EVP_EncryptUpdate", c.encryptUpdate) &&
      bindSymbol(lib, "EVP_EncryptFinal_ex", c.encryptFinal) && bindSymbol(lib, "EVP_DecryptInit_ex", c.decryptInit) &&
      bindSymbol(lib, "EVP_DecryptUpdate", c.decryptUpdate) && bindSymbol(lib, "EVP_DecryptFinal_ex", c.decryptFinal);
  return c;
}

// Loaded once, by the first caller (a static's initialisation is thread-safe).
const Crypto* crypto() {
  static const Crypto c = loadCrypto();
  return c.ready ? &c : nullptr;
}

const char* const kNoCrypto = "the crypto library (libcrypto.so.3) is not installed";

// Fills `out` from the kernel's random source (blocks only until it is
// seeded, once after boot).
bool randomBytes(unsigned char* out, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void cleanse(void* p, size_t n) { ::explicit_bzero(p, n); }

constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr unsigned char kFormat = 1;
// Binds a blob to its purpose, so a blob made for something else under the
// same key is refused.
constexpr std::string_view kContext = "brovik sync token v1";

std::filesystem::path keyPath() {
  const std::filesystem::path base = xdgStateHome();
  if (base.empty()) return {};
  return base / "brovik" / "sync-key";
}

std::string sysErr(const std::string& what) { return what + ": " + std::strerror(errno); }

// Reads the key; `missing` tells "no key yet" from a broken one.
Result<std::string> readKey(const std::filesystem::path& p, bool& missing) {
  missing = false;
  ScopedFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    missing = errno == ENOENT;
    return Status::error(sysErr("open " + p.string()));
  }
  struct stat sb {};
  std::string key(kKeyBytes + 1, '\0');
  ssize_t n = -1;
  if (::fstat(fd.get(), &sb) == 0) {
    // A key that others can read protects nothing; refuse it rather than
    // use it.
    if (sb.st_uid != ::geteuid() || (sb.st_mode & 077) != 0)
      return Status::error("the key " + p.string() + " is readable by other users");
    n = ::read(fd.get(), key.data(), key.size());
  }
  fd.reset();
  if (n != static_cast<ssize_t>(kKeyBytes)) return Status::error("the key " + p.string() + " is damaged");
  key.resize(kKeyBytes);
  return key;
}

// Makes a new key. Written under a private name and linked into place, so
// that two processes racing here end up with the same key and no reader ever
// sees a half-written one.
Status createKey(const std::filesystem::path& p) {
  if (Status s = createPrivateDirs(p.parent_path()); !s.isOk()) return s;
  unsigned char key[kKeyBytes];
  if (!randomBytes(key, sizeof key)) return Status::error("no random bytes for the key");
  std::string tmp = p.string() + ".tmp" + std::to_string(::getpid());
  ScopedFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return Status::error(sysErr("create " + tmp));
  bool ok = ::write(fd.get(), key, sizeof key) == static_cast<ssize_t>(sizeof key) && ::fsync(fd.get()) == 0;
  int saved = errno;
  fd.reset();
  cleanse(key, sizeof key);
  if (!ok) {
    ::unlink(tmp.c_str());
    errno = saved;
    return Status::error(sysErr("write " + tmp));
  }
  int rc = ::link(tmp.c_str(), p.c_str());
  saved = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && saved != EEXIST) {
    errno = saved;
    return Status::error(sysErr("link " + p.string()));
  }
  return {};
}

std::mutex keyMu;  // one creator within the process

Result<std::string> loadKey(bool create) {
  std::filesystem::path p = keyPath();
  if (p.empty()) return Status::error("no folder for the key (HOME is not set)");
  std::lock_guard<std::mutex> lock(keyMu);
  bool missing = false;
  auto key = readKey(p, missing);
  if (key.isOk() || !missing || !create) return key;
  if (Status s = createKey(p); !s.isOk()) return s;
  return readKey(p, missing);
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { crypto()->ctxFree(c); }
};

}  // namespace

std::string protectKeyPathForTests() { return keyPath().string(); }

// Blob: format byte, 12-byte nonce, ciphertext, 16-byte tag.
Result<std::string> protectSecret(std::string_view plain) {
  const Crypto* cr = crypto();
  if (!cr) return Status::error(kNoCrypto);
  auto key = loadKey(true);
  if (!key.isOk()) return key.status();
  std::string out(1 + kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  o[0] = kFormat;
  if (!randomBytes(o + 1, kNonceBytes)) return Status::error("no random bytes for the nonce");
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(cr->ctxNew());
  int len = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key->data());
  bool ok =
      ctx && cr->encryptInit(ctx.get(), cr->aes256gcm(), nullptr, k, o + 1) == 1 &&
      cr->encryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kContext.data()),
                        static_cast<int>(kContext.size())) == 1 &&
      cr->encryptUpdate(ctx.get(), o + 1 + kNonceBytes, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      cr->encryptFinal(ctx.get(), o + 1 + kNonceBytes + len, &len) == 1 &&
      cr->ctxCtrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, o + 1 + kNonceBytes + plain.size()) == 1;
  cleanse(key->data(), key->size());
  if (!ok) return Status::error("encryption failed");
  return out;
}

Result<std::string> unprotectSecret(std::string_view blob) {
  if (blob.size() < 1 + kNonceBytes + kTagBytes || static_cast<unsigned char>(blob[0]) != kFormat)
    return Status::error("the protected data is damaged");
  const Crypto* cr = crypto();
  if (!cr) return Status::error(kNoCrypto);
  auto key = loadKey(false);
  if (!key.isOk()) return key.status();
  const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
  size_t n = blob.size() - 1 - kNonceBytes - kTagBytes;
  std::string out(n, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(cr->ctxNew());
  int len = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key->data());
  unsigned char tag[kTagBytes];
  std::memcpy(tag, b + 1 + kNonceBytes + n, kTagBytes);
  unsigned char scratch[16];
  bool ok = ctx && cr->decryptInit(ctx.get(), cr->aes256gcm(), nullptr, k, b + 1) == 1 &&
            cr->decryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kContext.data()),
                              static_cast<int>(kContext.size())) == 1 &&
            cr->decryptUpdate(ctx.get(), n ? reinterpret_cast<unsigned char*>(out.data()) : scratch, &len,
                              b + 1 + kNonceBytes, static_cast<int>(n)) == 1 &&
            cr->ctxCtrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
            cr->decryptFinal(ctx.get(), scratch, &len) == 1;
  cleanse(key->data(), key->size());
  if (!ok) {
    cleanse(out.data(), out.size());
    return Status::error("the protected data is damaged or belongs to another user");
  }
  return out;
}

}  // namespace brovik
