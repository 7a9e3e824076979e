// The desktop around the program: the error box and the application windows
// (the browser's app-mode windows showing the page).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brovik {

// Shows a modal error message with the caption "Brovik" and returns when the
// user closes it. On Linux the message goes to standard error instead.
void errorBox(const std::string& message);

// Shows the command line's help or complaint (`text`, several lines): on
// Windows a message box (a GUI program has no console), returning when it is
// closed; on Linux standard error. `isError` picks a warning over an
// information sign.
void commandLineMessage(const std::string& text, bool isError);

// An application window: visible, titled exactly "Brovik", of the class
// "Chrome_WidgetWin_1". Opaque handle; 0 is none.
using WindowHandle = std::uintptr_t;

// All application windows, front to back. Searches run one at a time (each
// caller gets its own copy). On Linux there is no window search: empty.
std::vector<WindowHandle> findWindows();

// Restores the window if minimised and brings it to the foreground.
void focusWindow(WindowHandle w);

// Why no browser window can be opened on this desktop, or "" when one can:
// on Linux a session without a display (neither DISPLAY nor WAYLAND_DISPLAY)
// or a program running as root (Chromium refuses to start as root with its
// sandbox on). Always "" on Windows.
std::string windowUnavailableReason();

// Makes every application window topmost (on) or ordinary again (off).
void setTopmost(bool on);

}  // namespace brovik
