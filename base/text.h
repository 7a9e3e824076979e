// Small text helpers shared across modules.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace brovik {

// ASCII case-insensitive equality (header names, JSON member names).
inline bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace brovik
