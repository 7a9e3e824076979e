/*
 * Lists where Edge and Chrome may be installed on Windows and names the command that opens an
 * address in the default browser.
 */
#include "platform/browser.h"

#include "platform/env.h"
#include "platform/paths.h"

namespace brovik {

std::vector<std::filesystem::path> browserCandidates() {
  static const char* const vars[] = {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"};
  static const char* const exes[][3] = {{"Microsoft", "Edge", "msedge.exe"}, {"Google", "Chrome", "chrome.exe"}};
  std::vector<std::filesystem::path> out;
  // The browser is the outer loop, so Edge paths precede Chrome paths; with all variables set that
  // gives six.
  for (const auto& exe : exes)
    for (const char* var : vars) {
      std::string base = getEnv(var);
      if (base.empty()) continue;
      out.push_back(pathFromUtf8(base) / exe[0] / exe[1] / "Application" / exe[2]);
    }
  return out;
}

Opener defaultBrowserOpener() { return {"rundll32", {"url.dll,FileProtocolHandler"}}; }

Result<std::string> launchAddress(const std::string& url, const std::filesystem::path&) { return url; }

}  // namespace brovik
