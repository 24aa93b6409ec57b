/*
 * Fills the three shortcut lists, from the parsed defaults or from lists the caller passes in, and
 * flattens them into one ordered list for lookups.
 */
#include "keyboard/hotkey_bindings.h"

#include <string_view>

namespace parlino::keyboard {
namespace {

constexpr std::string_view kDefaultVoiceInvalid = "the default voice hotkey must be valid";
constexpr std::string_view kDefaultAssistantInvalid = "the default Assistant hotkey must be valid";

// A default that does not parse ends the program through fatal() with the given text, because the
// dereference below needs a value.
platform::hotkey::VoiceHotkey default_hotkey(std::string_view text, std::string_view invariant) {
  auto parsed = platform::hotkey::VoiceHotkey::parse(text);
  if (!parsed) fatal(invariant);
  return std::move(*parsed);
}

}  // namespace

HotkeyBindings::HotkeyBindings()
    : voice{default_hotkey(platform::hotkey::kDefaultVoiceHotkey, kDefaultVoiceInvalid)},
      assistant{default_hotkey(platform::hotkey::kDefaultAssistantHotkey, kDefaultAssistantInvalid)} {}

HotkeyBindings::HotkeyBindings(std::vector<platform::hotkey::VoiceHotkey> voice,
                               std::vector<platform::hotkey::VoiceHotkey> assistant,
                               std::vector<platform::hotkey::VoiceHotkey> translation)
    : voice(std::move(voice)), assistant(std::move(assistant)), translation(std::move(translation)) {}

// The entries refer to elements of this object's own vectors, so they stay valid only while the
// object lives and its lists are not changed.
std::vector<HotkeyBindings::Entry> HotkeyBindings::iter() const {
  std::vector<Entry> entries;
  for (const auto& shortcut : assistant) entries.emplace_back(platform::hotkey::ShortcutKind::Assistant, shortcut);
  for (const auto& shortcut : voice) entries.emplace_back(platform::hotkey::ShortcutKind::Voice, shortcut);
  for (const auto& shortcut : translation) entries.emplace_back(platform::hotkey::ShortcutKind::Translation, shortcut);
  return entries;
}

}  // namespace parlino::keyboard
