// The notification-area icon with its menu and balloons. Windows has one;
// on Linux there is no tray: runTray returns at once and the icon calls do
// nothing (balloons there go to the desktop's notification service, see
// trayBalloon).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brovik {

// What the tray does for the user, given by the shell. Each is called on the
// tray thread and must return at once (start a task for anything slow),
// except `endSession`, which may block until the program has stopped.
struct TrayActions {
  std::function<void()> open;                            // left click, balloon click, "Brovik 열기"
  std::function<std::optional<std::string>()> syncItem;  // the sync entry's label; none when unlinked
  std::function<void()> syncNow;                         // "지금 동기화"
  std::function<void()> quit;                            // "종료", or WM_CLOSE sent to "BrovikTray"
  std::function<void()> endSession;                      // the Windows session is ending
  // Once the end of the session has been answered (after endSession): the
  // process may end from here on without the answer being lost.
  std::function<void()> sessionAnswered;
};

// True where the platform has a tray (Windows).
bool trayAvailable();

// Runs the tray on the calling thread for the rest of the process: a hidden
// window "BrovikTray" (with the program's icon resource as its class icon)
// owns the icon, drawn from `icon32` (32*32 pixels, 0xAARRGGBB, top row
// first). Returns only when the window cannot be made, or at once where there
// is no tray.
void runTray(TrayActions actions, const std::vector<std::uint32_t>& icon32);

// Adds / removes the icon; nothing when there is no tray window. Any thread.
void trayAdd();
void trayRemove();

// Shows a balloon on the icon (title cut to 63 UTF-16 units, text to 255);
// a new one replaces the one showing. Any thread; nothing without a tray.
void trayBalloon(const std::string& title, const std::string& text);

// Sets the icon's tooltip (cut to 127 UTF-16 units; empty: "Brovik"), kept
// for the icon's next add as well. Any thread; nothing without a tray.
void traySetTip(const std::string& text);

}  // namespace brovik
