// Pieces of the Windows tray that tests look at. Windows-only.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace brovik {

// Fills `dst` (n UTF-16 units) with `text` and a NUL, cut to at most n - 1
// units when longer (never between the two halves of a surrogate pair). A text
// holding a NUL character copies nothing: the field stays as it was (zero).
void copyUTF16(wchar_t* dst, std::size_t n, std::string_view text);

// The tray window, or 0 before it is made (tests find it here).
HWND trayWindow();

// Posting this message to the tray window closes an open tray menu (as if
// dismissed): for tests, and so a menu left open cannot hold the tray thread.
inline constexpr UINT kTrayEndMenu = WM_APP + 2;

// True while the icon is in the notification area (the last add succeeded
// and no remove came since): lets tests see the icon without a taskbar.
bool trayIconShown();

// The tooltip the shell last accepted (in an add or a change of the icon):
// lets tests see the tooltip without a taskbar.
std::wstring trayTipShown();

}  // namespace brovik
