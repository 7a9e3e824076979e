/*
 * Shows message boxes and finds, raises and pins the application windows through the Win32 API. A
 * search collects matches in one shared list while holding a lock and returns a copy. Pinning runs
 * its own search on each call, so it acts on the windows present at that moment.
 */
#include <windows.h>

#include <mutex>

#include "platform/desktop.h"
#include "platform/utf16_win.h"

namespace brovik {

void errorBox(const std::string& message) {
  auto text = utf16Ptr(message);
  MessageBoxW(nullptr, text ? text->c_str() : nullptr, L"Brovik", MB_OK | MB_ICONERROR);
}

void commandLineMessage(const std::string& text, bool isError) {
  auto wide = utf16Ptr(text);
  MessageBoxW(nullptr, wide ? wide->c_str() : nullptr, L"Brovik",
              MB_OK | (isError ? MB_ICONWARNING : MB_ICONINFORMATION));
}

namespace {
// The found-windows list, filled by the one enumeration callback; the find
// lock lets one search use it at a time.
std::mutex findLock;
std::vector<WindowHandle> found;

// Returns TRUE for rejected windows too, because FALSE would end the enumeration there.
BOOL CALLBACK collectWindow(HWND hwnd, LPARAM) {
  if (!IsWindowVisible(hwnd)) return TRUE;
  wchar_t buf[256];
  int n = GetWindowTextW(hwnd, buf, 256);
  // The whole title must match. A failed read gives an empty view, which matches nothing.
  if (std::wstring_view(buf, n > 0 ? static_cast<size_t>(n) : 0) != L"Brovik") return TRUE;
  n = GetClassNameW(hwnd, buf, 256);
  if (std::wstring_view(buf, n > 0 ? static_cast<size_t>(n) : 0) != L"Chrome_WidgetWin_1") return TRUE;
  found.push_back(reinterpret_cast<WindowHandle>(hwnd));
  return TRUE;
}
}  // namespace

std::vector<WindowHandle> findWindows() {
  std::lock_guard<std::mutex> lock(findLock);
  found.clear();
  EnumWindows(collectWindow, 0);
  // The copy is made before the lock is released.
  return found;
}

void focusWindow(WindowHandle w) {
  HWND hwnd = reinterpret_cast<HWND>(w);
  ShowWindow(hwnd, SW_RESTORE);
  SetForegroundWindow(hwnd);
}

void setTopmost(bool on) {
  for (WindowHandle w : findWindows())
    SetWindowPos(reinterpret_cast<HWND>(w), on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                 SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);
}

std::string windowUnavailableReason() { return {}; }

}  // namespace brovik
