#include "shell/window.h"

#include <system_error>

#include "platform/browser.h"
#include "platform/desktop.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace brovik {

std::filesystem::path findBrowser() {
  for (const auto& p : browserCandidates()) {
    std::error_code ec;
    auto st = std::filesystem::status(p, ec);
    if (!ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st)) return p;
  }
  return {};
}

std::vector<std::string> browserArgs(const std::string& url, const std::filesystem::path& profile) {
  return {"--app=" + url, "--user-data-dir=" + pathToUtf8(profile), "--window-size=960,600", "--no-first-run",
          "--no-default-browser-check"};
}

Status openWindow(const std::string& pageUrl, const std::filesystem::path& dir) {
  // A browser started where it cannot show a window fails silently; say why
  // instead, so the user is told the address to open by hand.
  if (std::string why = windowUnavailableReason(); !why.empty()) return Status::error(why);
  auto address = launchAddress(pageUrl, dir / "open.html");
  if (!address.isOk()) return address.status();
  const std::string& url = *address;
  std::filesystem::path browser = findBrowser();
  if (!browser.empty()) return startDetached(pathToUtf8(browser), browserArgs(url, browserProfileDir()));
  Opener o = defaultBrowserOpener();
  o.args.push_back(url);
  return startDetached(o.program, o.args);
}

}  // namespace brovik
