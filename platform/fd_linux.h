// An owned file descriptor, so every exit path closes it. Linux-only
// (included by *_linux.cpp). Move-only; the destructor closes.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace brovik {

// Owns one descriptor; a negative one counts as none.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { reset(); }
  ScopedFd(ScopedFd&& o) noexcept : fd_(o.release()) {}
  ScopedFd& operator=(ScopedFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and holds `fd`. Keeps errno, so a
  // caller can close on an error path and still report the error.
  void reset(int fd = -1) {
    if (valid()) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }
  // Closes now and reports whether that worked (a write's last error can
  // surface on close); errno tells why when it did not. Never retried on
  // EINTR: on Linux the descriptor is gone either way.
  bool close() {
    if (!valid()) return true;
    return ::close(std::exchange(fd_, -1)) == 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace brovik
