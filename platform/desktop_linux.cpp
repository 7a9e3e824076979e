#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/desktop.h"

namespace brovik {

void errorBox(const std::string& message) {
  std::fprintf(stderr, "Brovik: %s\n", message.c_str());
  std::fflush(stderr);
}

void commandLineMessage(const std::string& text, bool) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// Browser windows of other programs cannot be found or raised portably on
// Linux desktops; the program then opens a new window when asked to focus.
std::vector<WindowHandle> findWindows() { return {}; }
void focusWindow(WindowHandle) {}
void setTopmost(bool) {}

std::string windowUnavailableReason() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return "화면이 없어요 (DISPLAY와 WAYLAND_DISPLAY가 비어 있어요).";
  if (geteuid() == 0) return "root 사용자로 실행 중이라 브라우저 창을 열지 않았어요.";
  return {};
}

}  // namespace brovik
