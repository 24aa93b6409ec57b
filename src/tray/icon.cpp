#include "tray/icon.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace parlino::tray {
namespace {

struct Bar {
  double centre_x;
  double half_length;  // of the straight part, around y = 18
};
constexpr std::array<Bar, 5> kBars{{{7, 3.5}, {12.5, 8}, {18, 12}, {23.5, 8}, {29, 3.5}}};
constexpr double kCentreY = 18;

}  // namespace

std::vector<std::uint8_t> rasterize_icon() {
  std::vector<std::uint8_t> rgba(std::size_t(kIconSize) * kIconSize * 4, 0);
  for (int r = 0; r < kIconSize; ++r) {
    for (int c = 0; c < kIconSize; ++c) {
      int alpha = 0;
      for (const Bar& bar : kBars) {
        const double dy = std::max(0.0, std::abs(r + 0.5 - kCentreY) - bar.half_length);
        const double dx = c + 0.5 - bar.centre_x;
        const double coverage = std::min(1.0, std::max(0.0, 2.0 - std::sqrt(dx * dx + dy * dy)));
        alpha = std::max(alpha, static_cast<int>(255 * coverage));
      }
      rgba[(std::size_t(r) * kIconSize + c) * 4 + 3] = static_cast<std::uint8_t>(alpha);
    }
  }
  return rgba;
}

}  // namespace parlino::tray
