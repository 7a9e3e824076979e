#include "platform/fd_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace brovik {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each way the owner lets go of a descriptor: closed exactly when it should
// be, and never twice (a second close could hit a descriptor opened since).
TEST(ScopedFd, ClosesWhatItOwnsOnce) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int a = p[0], b = p[1];
  {
    ScopedFd first(a);
    ScopedFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_TRUE(isOpen(a));
    ScopedFd third(b);
    third = std::move(second);  // closes b, now owns a
    EXPECT_FALSE(isOpen(b));
    EXPECT_EQ(third.get(), a);
    errno = ENOSPC;
    third.reset();  // an error path closes and still reports its own error
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(isOpen(a));
    EXPECT_TRUE(third.close());  // nothing held: nothing to close
  }
  ASSERT_EQ(::pipe(p), 0);
  {
    ScopedFd kept(p[0]);
    EXPECT_EQ(kept.release(), p[0]);
    ScopedFd closed(p[1]);
    EXPECT_TRUE(closed.close());
    EXPECT_FALSE(isOpen(p[1]));
  }
  EXPECT_TRUE(isOpen(p[0]));  // released: the caller owns it now
  ::close(p[0]);
}

}  // namespace
}  // namespace brovik
