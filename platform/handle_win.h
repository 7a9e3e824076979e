// Owning wrappers for Windows handles, so every exit path closes them.
// Windows-only (included by *_win.cpp). Move-only; the destructor closes.
#pragma once

#include <windows.h>

#include <utility>

namespace brovik {

// Owns one handle of type H, released with Close. Both the null handle and
// INVALID_HANDLE_VALUE (what CreateFileW returns on failure) count as none.
template <class H, auto Close>
class Owned {
 public:
  Owned() = default;
  explicit Owned(H h) : h_(h) {}
  ~Owned() { reset(); }
  Owned(Owned&& o) noexcept : h_(o.release()) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  H get() const { return h_; }
  bool valid() const { return h_ != H() && reinterpret_cast<HANDLE>(h_) != INVALID_HANDLE_VALUE; }
  // Gives the handle up without closing it.
  H release() { return std::exchange(h_, H()); }
  // Closes the held handle (if any) and holds `h`.
  void reset(H h = H()) {
    if (valid()) Close(h_);
    h_ = h;
  }
  // Closes now and reports whether that worked (a write's last error can
  // surface on close); GetLastError() tells why when it did not.
  bool close() {
    if (!valid()) return true;
    return Close(std::exchange(h_, H())) != 0;
  }

 private:
  H h_ = H();
};

// Kernel objects: files, processes, threads, mutexes.
using WinHandle = Owned<HANDLE, &CloseHandle>;
// GDI objects: bitmaps, brushes.
using GdiObject = Owned<HGDIOBJ, &DeleteObject>;
// Menus not attached to a window.
using OwnedMenu = Owned<HMENU, &DestroyMenu>;

}  // namespace brovik
