#include "platform/notify.h"

namespace brovik {

// The balloon belongs to the tray icon; until the program has a tray there is
// nowhere to show it.
void desktopBalloon(const std::string&, const std::string&) {}

}  // namespace brovik
