// The default icon of every window: the product's six-fold mark, 32 × 32 RGBA, stored in the program.
#pragma once

#include <array>
#include <cstdint>

namespace parlino::app {

inline constexpr int kWindowIconSize = 32;
const std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4>& window_icon();

}  // namespace parlino::app
