#include "platform/fs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd_linux.h"

namespace brovik {
namespace {

Status osError(const std::filesystem::path& file, int err) {
  return Status::error(file.string() + ": " + std::strerror(err));
}

ScopedFd openRetry(const char* name, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(name, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return ScopedFd(fd);
}

}  // namespace

Result<std::string> readFile(const std::filesystem::path& file) {
  ScopedFd fd = openRetry(file.c_str(), O_RDONLY);
  if (!fd.valid()) {
    int err = errno;
    if (err == ENOENT) return Status::notFound(osError(file, err).message());
    return osError(file, err);
  }
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return osError(file, errno);
    }
  }
  return out;
}

Status writeFile(const std::filesystem::path& file, std::string_view bytes, bool flushToDisk) {
  ScopedFd fd = openRetry(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd.valid()) return osError(file, errno);
  int firstErr = 0;
  // A file left over from an earlier run may have been created with wider
  // access; the data must not be readable by others.
  if (::fchmod(fd.get(), 0600) != 0) firstErr = errno;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (!firstErr && left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      firstErr = errno;
    } else {
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  if (!firstErr && flushToDisk && ::fsync(fd.get()) != 0) firstErr = errno;
  if (!fd.close() && !firstErr) firstErr = errno;
  if (firstErr) {
    ::unlink(file.c_str());
    return osError(file, firstErr);
  }
  return {};
}

Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return osError(to, errno);
  // The rename is only a change of the folder; without flushing the folder a
  // power cut can bring back the old name or leave none.
  std::filesystem::path dir = to.parent_path();
  if (dir.empty()) dir = ".";
  if (ScopedFd dfd = openRetry(dir.c_str(), O_RDONLY | O_DIRECTORY); dfd.valid()) ::fsync(dfd.get());
  return {};
}

Status exchangeFiles(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return osError(b, errno);
  return {};
}

}  // namespace brovik
