#include "platform/browser.h"

#include <cctype>
#include <string_view>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace brovik {

std::vector<std::filesystem::path> browserCandidates() {
  // The command names of Debian's chromium and of the vendors' packages.
  static const char* const names[] = {"chromium",       "chromium-browser",     "google-chrome", "google-chrome-stable",
                                      "microsoft-edge", "microsoft-edge-stable"};
  std::vector<std::filesystem::path> out;
  for (const char* n : names) {
    // An empty result means the command is not on the PATH.
    std::string full = findOnPath(n);
    if (!full.empty()) out.emplace_back(full);
  }
  return out;
}

Opener defaultBrowserOpener() { return {"xdg-open", {}}; }

Result<std::string> launchAddress(const std::string& url, const std::filesystem::path& forwarder) {
  // The address is ours (http://127.0.0.1:<port>/#k=<hex>): nothing in it
  // needs escaping inside the quoted script string and attribute.
  if (url.find_first_of("\"'<>\\&") != std::string::npos) return Status::error("launchAddress: unexpected address");
  std::string page = "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">";
  page += "<script>location.replace(\"" + url + "\")</script>";
  page += "<noscript><meta http-equiv=\"refresh\" content=\"0;url=" + url + "\"></noscript>\n";
  if (Status st = writeFile(forwarder, page, false); !st.isOk()) return st;
  std::error_code ec;
  auto full = std::filesystem::absolute(forwarder, ec);
  if (ec) return Status::error("launchAddress: " + ec.message());
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Encodes byte by byte, so a space becomes %20 and a UTF-8 é becomes %C3%A9. The unsigned type
  // keeps c >> 4 within 0 to 15, the range of kHex.
  for (unsigned char c : pathToUtf8(full)) {
    if (std::isalnum(c) || std::string_view("/-._~").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace brovik
