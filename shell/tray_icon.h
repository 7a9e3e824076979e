// The tray icon's picture, drawn in code: a blue rounded square holding a
// white caffeine curve (steep rise, slow fall), the page's favicon in pixels.
#pragma once

#include <cstdint>
#include <vector>

namespace brovik {

// n*n pixels (n > 0), row by row from the top, each 0xAARRGGBB with straight
// (not premultiplied) alpha: the layout of a 32-bit top-down DIB. Pure; the
// tray calls it once with 32. Returns an empty list for n <= 0.
std::vector<std::uint32_t> iconPixels(int n);

}  // namespace brovik
