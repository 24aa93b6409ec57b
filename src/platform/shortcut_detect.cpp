/*
 * Splits a shortcut text into key names and filters the held keys against them by exact
 * comparison.
 */
#include "platform/shortcut_detect.h"

#include <algorithm>

#include "core/utf8.h"

namespace parlino::platform::shortcut_detect {

std::vector<std::string> configured_members(std::string_view shortcut) {
  std::vector<std::string> members;
  // Without a further "+", `end` is the text's size and `start` becomes one more, which ends the
  // loop. "Ctrl + A" has size 8: the pieces are "Ctrl" and "A", and `start` goes 0, 6, 9.
  for (std::size_t start = 0; start <= shortcut.size();) {
    auto end = std::min(shortcut.find('+', start), shortcut.size());
    auto piece = utf8::trim_whitespace(shortcut.substr(start, end - start));
    if (!piece.empty()) members.emplace_back(piece);
    start = end + 1;
  }
  return members;
}

std::vector<std::string> visible_held_members(std::string_view shortcut, std::span<const std::string> held) {
  auto members = configured_members(shortcut);
  std::vector<std::string> visible;
  for (const auto& key : held)
    if (std::ranges::find(members, key) != members.end()) visible.push_back(key);
  return visible;
}

}  // namespace parlino::platform::shortcut_detect
