// Pieces shared by the JSON values, reader and writer (store/json_*.cpp only).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// Scanning strings eight bytes at a time (on little-endian machines; others
// go byte by byte). Each test sets the high bit of the lowest matching byte
// of a word exactly: a borrow only travels upwards from a true match, so
// flags above it may be false but the lowest flag of any union of tests is
// the first matching byte.
inline constexpr uint64_t kEachByte = 0x0101010101010101ull;
inline constexpr uint64_t kHighBits = 0x8080808080808080ull;
inline uint64_t bytesBelow(uint64_t x, unsigned char c) { return (x - kEachByte * c) & ~x; }
inline uint64_t bytesEqual(uint64_t x, unsigned char c) {
  uint64_t y = x ^ (kEachByte * c);
  return (y - kEachByte) & ~y;
}

// The first byte of [p, end) that is a control character, a byte of a
// multi-byte sequence, or one of `special`; or end.
template <unsigned char... special>
inline const unsigned char* skipPlainBytes(const unsigned char* p, const unsigned char* end, const uint8_t (&cls)[256]) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      uint64_t flags = (bytesBelow(x, 0x20) | (bytesEqual(x, special) | ...) | x) & kHighBits;
      if (flags != 0) return p + (std::countr_zero(flags) >> 3);
      p += 8;
    }
  }
  while (p != end && cls[*p] == 0) ++p;
  return p;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace brovik::jsondetail
