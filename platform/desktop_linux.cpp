#include <cstdio>

#include "platform/desktop.h"

namespace brovik {

void errorBox(const std::string& message) {
  std::fprintf(stderr, "Brovik: %s\n", message.c_str());
  std::fflush(stderr);
}

// Browser windows of other programs cannot be found or raised portably on
// Linux desktops; the program then opens a new window when asked to focus.
std::vector<WindowHandle> findWindows() { return {}; }
void focusWindow(WindowHandle) {}
void setTopmost(bool) {}

}  // namespace brovik
