#include "platform/notify.h"

namespace brovik {

// Windows shows balloons on the tray icon (platform/tray_win.cpp).
void desktopNotify(const std::string&, const std::string&) {}

}  // namespace brovik
