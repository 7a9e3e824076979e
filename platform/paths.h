// Text inside the program is UTF-8; file-system paths are std::filesystem
// paths, which on Windows hold UTF-16. Convert only through these two, so a
// user folder with Korean letters works everywhere.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brovik {

inline std::filesystem::path pathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string pathToUtf8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace brovik
