/*
 * Reads and sets environment variables, derives the user's folders from them, and creates or
 * claims private folders with POSIX calls. Creation works from the topmost missing folder down,
 * while claiming needs a folder that already exists. Failures come back as a Status naming the
 * folder.
 */
#include "platform/env.h"
#include "platform/fd_linux.h"
#include "platform/xdg_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace brovik {

std::string getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

std::filesystem::path userConfigDir() {
  std::string xdg = getEnv("XDG_CONFIG_HOME");
  // A relative value is ignored and HOME is used instead.
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  std::string home = getEnv("HOME");
  if (!home.empty()) return std::filesystem::path(home) / ".config";
  return {};
}

std::filesystem::path browserProfileDir() { return xdgStateHome() / "brovik" / "window"; }

long long processId() { return static_cast<long long>(::getpid()); }

Status createPrivateDirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  std::filesystem::path parent = dir.parent_path();
  // The recursion stops at an existing folder, at an empty parent (for a relative path), or at the
  // root, which is its own parent.
  if (!parent.empty() && parent != dir) {
    if (Status st = createPrivateDirs(parent); !st.isOk()) return st;
  }
  // EEXIST is accepted because another process may have made the folder since the check above; the
  // next check rejects a plain file of that name.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Status::error("mkdir " + dir.string() + ": " + std::strerror(errno));
  if (!std::filesystem::is_directory(dir, ec)) return Status::error("mkdir " + dir.string() + ": not a directory");
  return {};
}

Status claimPrivateDir(const std::filesystem::path& dir) {
  // One descriptor serves the checks and the mode change, so all act on the same folder even if
  // the name is changed meanwhile.
  ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return Status::error(dir.string() + ": " + std::strerror(errno));
  if (st.st_uid != ::geteuid())
    return Status::error(dir.string() + ": belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  if ((st.st_mode & 022) == 0) return {};
  // A shared folder such as /tmp (sticky, writable by all) stays as it is.
  if ((st.st_mode & S_ISVTX) != 0) return Status::error(dir.string() + ": a folder shared with other users");
  // Clears only the write bits of group and others: 0775 becomes 0755.
  if (::fchmod(fd.get(), st.st_mode & 07755) != 0)
    return Status::error(dir.string() + ": writable by other users: " + std::strerror(errno));
  return {};
}

}  // namespace brovik

namespace brovik {
void setEnv(const std::string& name, const std::string& value) {
  if (value.empty())
    ::unsetenv(name.c_str());
  else
    ::setenv(name.c_str(), value.c_str(), 1);
}
}  // namespace brovik
