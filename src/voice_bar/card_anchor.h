// Where the floating cards of the capsule slot go: over the voice-bar capsule while it is on
// screen, else on the monitor under the pointer, else on the primary monitor; and the capsule's
// rectangle relative to a placed card, which the card grows from and shrinks into.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "shell/window.h"

namespace parlino::card_anchor {

inline constexpr std::string_view kNoMonitor = "no monitor for the card";
// Space between a card placed on a monitor and the bottom of its work area, where the capsule sits.
inline constexpr int kBottomMargin = 72;

// The capsule's frame on screen while the voice bar shows it; none once it is hidden.
void set_capsule_frame(std::optional<shell::Rect> frame);
std::optional<shell::Rect> capsule_frame();

// Main thread. Places the window for a card of `width` x `height` logical points.
[[nodiscard]] Result<void> place(shell::Window& window, int width, int height);
// {x, y, width, height, radius} of the capsule relative to the card placed last under its label;
// null while no capsule is shown or the card was not placed.
nlohmann::json capsule_origin(const shell::Window& card);

}  // namespace parlino::card_anchor
