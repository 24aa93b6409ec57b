#include "app/windows/window_icon.h"

namespace parlino::app {
namespace {

using Pixels = std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4>;

// Six identical blades around the centre on a white rounded square, drawn once with 4 × 4
// supersampling. Drawn at first use: as a constant it exceeds clang's evaluation step limit.
constexpr bool inside_blade(double x, double y) {
  // A blade is the triangle (0,0) (-1,-11) (4,-11) turned by k × 60°.
  for (int k = 0; k < 6; ++k) {
    double c = 1, s = 0;  // cos and sin of -k × 60°
    switch (k) {
      case 0: c = 1; s = 0; break;
      case 1: c = 0.5; s = -0.8660254037844386; break;
      case 2: c = -0.5; s = -0.8660254037844386; break;
      case 3: c = -1; s = 0; break;
      case 4: c = -0.5; s = 0.8660254037844386; break;
      default: c = 0.5; s = 0.8660254037844386; break;
    }
    const double u = x * c - y * s;
    const double v = x * s + y * c;
    const auto cross = [](double ax, double ay, double bx, double by, double px, double py) {
      return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
    };
    const double d1 = cross(0, 0, -1, -11, u, v), d2 = cross(-1, -11, 4, -11, u, v), d3 = cross(4, -11, 0, 0, u, v);
    const bool neg = d1 < 0 || d2 < 0 || d3 < 0, pos = d1 > 0 || d2 > 0 || d3 > 0;
    if (!(neg && pos)) return true;
  }
  return false;
}

constexpr bool inside_square(double x, double y) {
  const double r = 6, half = 16;
  const double dx = x < -half + r ? -half + r - x : (x > half - r ? x - (half - r) : 0);
  const double dy = y < -half + r ? -half + r - y : (y > half - r ? y - (half - r) : 0);
  return dx * dx + dy * dy <= r * r;
}

constexpr Pixels draw() {
  Pixels p{};
  for (int row = 0; row < kWindowIconSize; ++row) {
    for (int col = 0; col < kWindowIconSize; ++col) {
      int square = 0, blade = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          const double x = col + (sx + 0.5) / 4 - 16, y = row + (sy + 0.5) / 4 - 16;
          if (!inside_square(x, y)) continue;
          ++square;
          blade += inside_blade(x, y);
        }
      }
      const int i = (row * kWindowIconSize + col) * 4;
      const int shade = square ? 255 - 255 * blade / square : 0;
      p[i] = p[i + 1] = p[i + 2] = std::uint8_t(shade);
      p[i + 3] = std::uint8_t(255 * square / 16);
    }
  }
  return p;
}

}  // namespace

const Pixels& window_icon() {
  static const Pixels icon = draw();
  return icon;
}

}  // namespace parlino::app
