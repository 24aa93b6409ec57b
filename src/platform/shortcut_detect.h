// Which of the held keys belong to a configured shortcut (for showing a shortcut being practised).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parlino::platform::shortcut_detect {

// The pieces of a shortcut text: split at "+", trimmed, empty pieces dropped, in order.
std::vector<std::string> configured_members(std::string_view shortcut);
// The entries of `held` (canonical key texts) equal to a piece of `shortcut`, in held order.
std::vector<std::string> visible_held_members(std::string_view shortcut, std::span<const std::string> held);

}  // namespace parlino::platform::shortcut_detect
