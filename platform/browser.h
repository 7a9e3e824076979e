// Where the platform's Chromium-based browsers live, and how to open an
// address in the user's default browser.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/status.h"

namespace brovik {

// Candidate browser programs in order of preference (they may not exist).
// Windows: Edge then Chrome under ProgramFiles(x86), ProgramFiles and
// LOCALAPPDATA (a candidate whose variable is empty is left out). Linux: the
// Chromium, Chrome and Edge commands found on the PATH.
std::vector<std::filesystem::path> browserCandidates();

// The program and leading arguments that open an address (appended last) in
// the default browser: rundll32 url.dll,FileProtocolHandler on Windows,
// xdg-open on Linux.
struct Opener {
  std::string program;
  std::vector<std::string> args;
};
Opener defaultBrowserOpener();

// What to put on a browser's command line to open `url`, whose fragment holds
// a secret, without showing the secret to other users. Windows: `url` itself
// (a process's command line is readable by its own user only). Linux, where
// every user can read every command line: the file:// address of `forwarder`,
// written owner-only as a page that replaces itself with `url`.
Result<std::string> launchAddress(const std::string& url, const std::filesystem::path& forwarder);

}  // namespace brovik
