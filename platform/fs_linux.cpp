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

namespace {

// A regular file at `file` with no other name, opened for writing over, or
// an invalid descriptor with nothing left at `file` but what a new file may
// replace (a link, symbolic or hard, is removed).
ScopedFd openToWriteOver(const std::filesystem::path& file) {
  // Non-blocking: a FIFO put there would otherwise hold the open up.
  ScopedFd fd = openRetry(file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat st {};
  if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) return fd;
  if (fd.valid() || errno == ELOOP) {
    fd.reset();
    ::unlink(file.c_str());  // what cannot be removed makes the new file's creation fail
  }
  return ScopedFd();
}

// writeFile's open and write; `fd` is left open for the flush.
int openAndWrite(const std::filesystem::path& file, std::string_view bytes, ScopedFd& fd, bool reuseBlocks = false) {
  if (reuseBlocks) fd = openToWriteOver(file);
  if (!fd.valid()) fd = openRetry(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd.valid()) return errno;
  // A file left over from an earlier run may have been created with wider
  // access; the data must not be readable by others.
  if (::fchmod(fd.get(), 0600) != 0) return errno;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // A file written over may have been longer.
  if (reuseBlocks && ::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) return errno;
  return 0;
}

// Flushes (when asked) and closes; on any failure, also of the write before
// (`err`), the file is removed: it would hold a torn copy.
Status finishWrite(const std::filesystem::path& file, ScopedFd& fd, int err, bool flushToDisk) {
  if (!err && flushToDisk && ::fsync(fd.get()) != 0) err = errno;
  if (fd.valid() && !fd.close() && !err) err = errno;
  if (err) {
    ::unlink(file.c_str());
    return osError(file, err);
  }
  return {};
}

}  // namespace

Status writeFile(const std::filesystem::path& file, std::string_view bytes, bool flushToDisk) {
  ScopedFd fd;
  int err = openAndWrite(file, bytes, fd);
  if (!fd.valid()) return osError(file, err);
  return finishWrite(file, fd, err, flushToDisk);
}

Status writeFileWhile(const std::filesystem::path& file, std::string_view bytes,
                      const std::function<Status()>& meanwhile, bool reuseBlocks) {
  ScopedFd fd;
  int err = openAndWrite(file, bytes, fd, reuseBlocks);
  if (!fd.valid()) return osError(file, err);
  // The disk starts writing now and meanwhile runs on this thread: no second
  // thread, whose start the scheduler may put off until this one blocks. A
  // file system that cannot start early leaves it all to the fsync.
  if (!err && meanwhile) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  if (Status st = meanwhile ? meanwhile() : Status(); !st.isOk()) {
    (void)finishWrite(file, fd, err ? err : ECANCELED, /*flushToDisk=*/false);
    return st;
  }
  return finishWrite(file, fd, err, /*flushToDisk=*/true);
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
