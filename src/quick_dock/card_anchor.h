// Where the floating cards of the capsule slot go (the answer card, the rewrite toast, the
// dictionary notice): bottom edge on the voice-bar capsule while it is on screen, else on the
// quick dock's pill, else on the capsule's usual slot of the monitor under the pointer (or the
// primary one). Each placement remembers, per card window, the anchor's rectangle relative to the
// card, which the card's page grows from and shrinks into.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "shell/shell.h"

namespace parlino::quick_dock::card_anchor {

inline constexpr std::string_view kNoMonitor = "no monitor for the card";

// The anchor in logical pixels relative to the card's top-left corner.
struct CapsuleOrigin {
  double x = 0, y = 0, width = 0, height = 0, radius = 0;
  std::string source;  // "voice_capsule", "dock_pill" or "capsule_slot"
  bool operator==(const CapsuleOrigin&) const = default;
};
nlohmann::json to_json(const CapsuleOrigin& origin);

// Main thread. Sizes and places the card of `width` x `height` logical pixels over the anchor.
[[nodiscard]] Result<CapsuleOrigin> place(const shell::App& app, shell::Window& card, double width, double height);
// Main thread. Resizes the card keeping its bottom edge and horizontal centre, and its anchor.
[[nodiscard]] Result<void> resize_in_place(shell::Window& card, double width, double height);
// The origin of the card's last placement; none when it was never placed.
std::optional<CapsuleOrigin> card_capsule_origin(const shell::Window& card);

}  // namespace parlino::quick_dock::card_anchor
