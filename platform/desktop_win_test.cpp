// Window search against real top-level windows (needs a display: under Wine,
// an X server such as Xvfb).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/desktop.h"

namespace brovik {
namespace {

// Registers the class if needed and creates a 200 by 100 window of it; the result is null when
// creation fails.
HWND makeWindow(const wchar_t* cls, const wchar_t* title, bool visible) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = cls;
  RegisterClassW(&wc);  // fails harmlessly when already registered
  HWND h = CreateWindowExW(0, cls, title, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  // Shows the window without taking the focus from whatever is active.
  if (h && visible) ShowWindow(h, SW_SHOWNOACTIVATE);
  return h;
}

bool contains(const std::vector<WindowHandle>& v, HWND h) {
  return std::find(v.begin(), v.end(), reinterpret_cast<WindowHandle>(h)) != v.end();
}

// Each of the three decoys breaks one rule of the search: `tab` has a longer title, `hidden` is
// not visible, and `tray` has another class.
TEST(WindowsDesktop, FindsOnlyVisibleAppWindowsAndPinsThem) {
  HWND app1 = makeWindow(L"Chrome_WidgetWin_1", L"Brovik", true);
  HWND app2 = makeWindow(L"Chrome_WidgetWin_1", L"Brovik", true);
  HWND tab = makeWindow(L"Chrome_WidgetWin_1", L"Brovik - Chromium", true);
  HWND hidden = makeWindow(L"Chrome_WidgetWin_1", L"Brovik", false);
  HWND tray = makeWindow(L"BrovikTray", L"Brovik", true);
  if (!app1) GTEST_SKIP() << "no display for windows";

  // Checks membership rather than the size of the list, since real application windows on the same
  // desktop may be found as well.
  auto found = findWindows();
  EXPECT_TRUE(contains(found, app1));
  EXPECT_TRUE(contains(found, app2));
  EXPECT_FALSE(contains(found, tab));
  EXPECT_FALSE(contains(found, hidden));
  EXPECT_FALSE(contains(found, tray));

  setTopmost(true);
  EXPECT_TRUE(GetWindowLongW(app1, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_TRUE(GetWindowLongW(app2, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_FALSE(GetWindowLongW(tab, GWL_EXSTYLE) & WS_EX_TOPMOST);
  setTopmost(false);
  EXPECT_FALSE(GetWindowLongW(app1, GWL_EXSTYLE) & WS_EX_TOPMOST);

  // The checks above are EXPECTs, which continue after a failure, so this cleanup is still reached
  // and no window is left for a later search to find.
  for (HWND h : {app1, app2, tab, hidden, tray}) DestroyWindow(h);
}

}  // namespace
}  // namespace brovik
