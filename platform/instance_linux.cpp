#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/instance.h"

namespace brovik {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

namespace {

// The user's runtime folder; a private folder of our own under /tmp when the
// session has none. A folder under /tmp that is not ours, or not private, is
// refused: another user could otherwise hold our lock.
std::string runtimeDir() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/') return x;
  std::string dir = "/tmp/brovik-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077)) return {};
  return dir;
}

}  // namespace

InstanceLock holdInstanceLock(const std::string& name) {
  std::string base = name;
  if (base.rfind("Local\\", 0) == 0) base = base.substr(6);
  const std::string dir = runtimeDir();
  if (dir.empty() || base.empty() || base.find('/') != std::string::npos) return InstanceLock::unknown;
  const std::string file = dir + "/" + base + ".lock";
  // The descriptor is kept open for the life of the process on purpose: the
  // lock goes with it when the process ends.
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return InstanceLock::unknown;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return InstanceLock::owner;
  const int err = errno;
  close(fd);
  return err == EWOULDBLOCK ? InstanceLock::taken : InstanceLock::unknown;
}

}  // namespace brovik
