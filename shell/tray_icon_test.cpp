/*
 * Pins the picture from iconPixels to exact values: chosen pixels first, then totals over the
 * whole icon, so a change of geometry, colour or rounding shows up here.
 */
#include "shell/tray_icon.h"

#include <gtest/gtest.h>

#include <array>

namespace brovik {
namespace {

struct Argb {
  unsigned a, r, g, b;
};
Argb split(std::uint32_t p) { return {p >> 24, (p >> 16) & 255, (p >> 8) & 255, p & 255}; }

TEST(IconPixels, KnownPixelsAt32) {
  const auto px = iconPixels(32);
  ASSERT_EQ(px.size(), 1024u);
  struct Case {
    int row, col;
    Argb want;
  };
  // Row 0, column 4 has its centre at (9, 1) in design units, 0.07 inside the edge; at 0.5 pixels
  // per unit the coverage is 0.536, and 255 * 0.536 = 136.6 is cut to 136.
  const Case cases[] = {
      {0, 0, {0, 47, 91, 211}},      {31, 31, {0, 47, 91, 211}},     // transparent corners
      {0, 3, {29, 47, 91, 211}},     {0, 4, {136, 47, 91, 211}},     // anti-aliased corner
      {1, 2, {100, 47, 91, 211}},    {16, 16, {255, 47, 91, 211}},   // opaque blue under the curve
      {7, 15, {255, 255, 255, 255}}, {7, 16, {255, 255, 255, 255}},  // the top of the curve
      {6, 15, {255, 87, 122, 219}},  {9, 12, {255, 164, 183, 235}},  // stroke edges
  };
  for (const auto& c : cases) {
    Argb got = split(px[static_cast<size_t>(c.col + 32 * c.row)]);
    if (c.row == 31) {  // only the alpha is fixed there
      EXPECT_EQ(got.a, 0u) << c.row << "," << c.col;
      continue;
    }
    EXPECT_EQ(got.a, c.want.a) << c.row << "," << c.col;
    EXPECT_EQ(got.r, c.want.r) << c.row << "," << c.col;
    EXPECT_EQ(got.g, c.want.g) << c.row << "," << c.col;
    EXPECT_EQ(got.b, c.want.b) << c.row << "," << c.col;
  }
}

TEST(IconPixels, CountsAt32AndCentreAt16) {
  const auto px = iconPixels(32);
  int opaque = 0, clear = 0, white = 0;
  for (auto p : px) {
    if (p >> 24 == 255) ++opaque;
    if (p >> 24 == 0) ++clear;
    if (p == 0xFFFFFFFFu) ++white;
  }
  // The other 48 of the 1024 pixels are the partly transparent edge. White needs full alpha and a
  // centre within 1.5 design units of the curve.
  EXPECT_EQ(opaque, 952);
  EXPECT_EQ(clear, 24);
  EXPECT_EQ(white, 56);

  const auto small = iconPixels(16);
  ASSERT_EQ(small.size(), 256u);
  EXPECT_EQ(small[8 + 16 * 8], 0xFF2F5BD3u);  // 255, 47, 91, 211
  EXPECT_TRUE(iconPixels(0).empty());
}

}  // namespace
}  // namespace brovik
