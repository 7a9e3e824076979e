#include "platform/tray.h"

#include "platform/notify.h"

namespace brovik {

bool trayAvailable() { return false; }
void runTray(TrayActions, const std::vector<std::uint32_t>&) {}
void trayAdd() {}
void trayRemove() {}
void traySetTip(const std::string&) {}
// No tray: the balloon goes to the desktop's notification service.
void trayBalloon(const std::string& title, const std::string& text) {
  if (!divertBalloon(title, text)) desktopNotify(title, text);
}

}  // namespace brovik
