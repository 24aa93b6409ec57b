// The status item's icon: five rounded vertical bars, drawn at start.
#pragma once

#include <cstdint>
#include <vector>

namespace parlino::tray {

inline constexpr int kIconSize = 36;

// kIconSize x kIconSize pixels, RGBA, rows from the top: black, the bars' coverage as alpha.
std::vector<std::uint8_t> rasterize_icon();

}  // namespace parlino::tray
