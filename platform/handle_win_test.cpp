/*
 * Checks on real event objects that the owning wrapper closes its handle once, by destructor or by
 * close(), and leaves it open after release().
 */
#include "platform/handle_win.h"

#include <gtest/gtest.h>

namespace brovik {
namespace {

bool isOpen(HANDLE h) {
  DWORD flags = 0;
  // The system refuses to describe a closed handle, so a failure here means the handle is gone.
  return GetHandleInformation(h, &flags) != 0;
}

TEST(WinHandle, ClosesOnEveryPathExactlyOnce) {
  HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(raw, nullptr);
  {
    WinHandle a(raw);
    WinHandle b(std::move(a));  // ownership moves; only b closes
    EXPECT_FALSE(a.valid());
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw)) << "the owner closes when it goes";

  HANDLE kept = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    WinHandle c(kept);
    EXPECT_EQ(c.release(), kept);
  }
  EXPECT_TRUE(isOpen(kept)) << "a released handle is the caller's";
  WinHandle d(kept);
  EXPECT_TRUE(d.close());
  EXPECT_FALSE(isOpen(kept));
  EXPECT_TRUE(d.close()) << "closing nothing is not a failure";

  // What CreateFileW returns on failure is no handle at all.
  WinHandle none(INVALID_HANDLE_VALUE);
  EXPECT_FALSE(none.valid());
}

}  // namespace
}  // namespace brovik
