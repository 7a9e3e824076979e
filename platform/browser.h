// Where the platform's Chromium-based browsers live, and how to open an
// address in the user's default browser.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace brovik
