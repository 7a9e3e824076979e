// Pieces shared by the JSON values, reader and writer (store/json_*.cpp only).
#pragma once

#include <cstddef>

#include "store/json.h"

namespace brovik::jsondetail {

// Sorts members by name in place (stable, so the last of equal names is the
// last written) and drops all but the last of each name. Returns the count.
size_t sortMembers(JsonMember* m, size_t n);

// The length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when the
// byte at p does not begin one. Well-formed excludes overlong forms, encoded
// surrogates (ED A0..BF) and anything above U+10FFFF.
inline size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  unsigned c = p[0];
  if (c < 0x80) return 1;
  size_t avail = static_cast<size_t>(end - p);
  auto cont = [&](size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 0;
    unsigned c1 = p[1];
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 0;
    unsigned c1 = p[1];
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace brovik::jsondetail
