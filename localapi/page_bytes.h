// The page (one HTML document with its style and script inline), joined from
// page/ at build time and embedded in the program.
#pragma once
#include <string_view>

namespace brovik {
// Static storage; valid for the life of the process.
std::string_view embeddedPage();
}  // namespace brovik
