#include "shell/tray_icon.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace brovik {

namespace {

struct Pt {
  double x, y;
};

// The curve as a polyline: two cubic Béziers sampled at 25 points each, so
// the shared point appears twice (one zero-length segment, kept on purpose:
// the picture is defined by exactly these 50 points).
std::array<Pt, 50> curvePolyline() {
  const Pt pieces[2][4] = {{{14, 44}, {22, 44}, {24, 16}, {32, 16}}, {{32, 16}, {40, 16}, {42, 40}, {52, 42}}};
  std::array<Pt, 50> out{};
  size_t k = 0;
  for (const auto& p : pieces) {
    for (int j = 0; j <= 24; ++j) {
      double t = j / 24.0, u = 1 - t;
      double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
      out[k++] = {a * p[0].x + b * p[1].x + c * p[2].x + d * p[3].x, a * p[0].y + b * p[1].y + c * p[2].y + d * p[3].y};
    }
  }
  return out;
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

}  // namespace

std::vector<std::uint32_t> iconPixels(int n) {
  if (n <= 0) return {};
  static const std::array<Pt, 50> line = curvePolyline();
  const double s = n * 0.015625;  // pixels per design unit (the design is 64 units wide)
  std::vector<std::uint32_t> px(static_cast<size_t>(n) * static_cast<size_t>(n));
  for (int m = 0; m < n; ++m) {
    for (int c = 0; c < n; ++c) {
      const double x = (c + 0.5) / s, y = (m + 0.5) / s;
      // Signed distance to the rounded square (negative inside).
      const double qx = std::abs(x - 32) - 18, qy = std::abs(y - 32) - 18;
      const double d = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - 14;
      const double a = clamp01(0.5 - d * s);
      // Distance to the curve.
      double o = 1e9;
      for (size_t i = 0; i + 1 < line.size(); ++i) {
        const double dx = line[i + 1].x - line[i].x, dy = line[i + 1].y - line[i].y;
        const double u = clamp01(((x - line[i].x) * dx + (y - line[i].y) * dy) / (dx * dx + dy * dy + 1e-9));
        o = std::min(o, std::hypot(x - line[i].x - dx * u, y - line[i].y - dy * u));
      }
      const double k = clamp01((2.5 - o) * s + 0.5);
      // Channels are cut, not rounded; the stroke mixes into the square's
      // colour while transparency comes from the square alone.
      const auto alpha = static_cast<std::uint32_t>(255 * a);
      const auto red = static_cast<std::uint32_t>(47 + 208 * k);
      const auto green = static_cast<std::uint32_t>(91 + 164 * k);
      const auto blue = static_cast<std::uint32_t>(211 + 44 * k);
      px[static_cast<size_t>(c) + static_cast<size_t>(n) * static_cast<size_t>(m)] =
          alpha << 24 | red << 16 | green << 8 | blue;
    }
  }
  return px;
}

}  // namespace brovik
