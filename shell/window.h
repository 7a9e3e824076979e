// The application window: the page in a browser's app-mode window.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/status.h"

namespace brovik {

// The first browser candidate that exists and is not a folder, or empty.
std::filesystem::path findBrowser();

// The five browser arguments for the page address and profile folder.
std::vector<std::string> browserArgs(const std::string& url, const std::filesystem::path& profile);

// Starts the browser in app mode at `url` (or the default browser when none is
// found) and returns at once; only a failure to start is reported, and a
// desktop where no window can appear (windowUnavailableReason) is one. `url`
// carries the access key in its fragment and goes to the browser as
// launchAddress gives it, with open.html in the data folder `dir` as the
// forwarding page where one is needed.
Status openWindow(const std::string& url, const std::filesystem::path& dir);

}  // namespace brovik
