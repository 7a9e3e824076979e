#include "platform/tray.h"

namespace brovik {

bool trayAvailable() { return false; }
void runTray(TrayActions, const std::vector<std::uint32_t>&) {}
void trayAdd() {}
void trayRemove() {}
void trayBalloon(const std::string&, const std::string&) {}

}  // namespace brovik
