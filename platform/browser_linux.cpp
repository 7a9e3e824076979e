#include "platform/browser.h"

#include "platform/process.h"

namespace brovik {

std::vector<std::filesystem::path> browserCandidates() {
  // The command names of Debian's chromium and of the vendors' packages.
  static const char* const names[] = {"chromium",       "chromium-browser",     "google-chrome", "google-chrome-stable",
                                      "microsoft-edge", "microsoft-edge-stable"};
  std::vector<std::filesystem::path> out;
  for (const char* n : names) {
    std::string full = findOnPath(n);
    if (!full.empty()) out.emplace_back(full);
  }
  return out;
}

Opener defaultBrowserOpener() { return {"xdg-open", {}}; }

}  // namespace brovik
