/*
 * Builds the text of a shortcut one key at a time. A key in the message table gets its name from
 * the locale catalogue, with the platform asked at each call whether right Alt acts as AltGr.
 * Other keys fall back on their own display text, and the names are joined in slot order.
 */
#include "keyboard/key_names.h"

#include <vector>

#include <fmt/format.h>

#include "keyboard/state.h"
#include "locale/locale.h"

namespace parlino::keyboard {
namespace {

using Kind = platform::hotkey::HotkeyKey::Kind;

// The catalogue's name of a key that has one.
std::string_view message_id(const platform::hotkey::HotkeyKey& key) {
  switch (key.kind()) {
    case Kind::ControlLeft: return "keyNames.controlLeft";
    case Kind::ControlRight: return "keyNames.controlRight";
    case Kind::ShiftLeft: return "keyNames.shiftLeft";
    case Kind::ShiftRight: return "keyNames.shiftRight";
    case Kind::AltLeft: return "keyNames.altLeft";
    case Kind::AltRight: return right_alt_is_alt_gr() ? "keyNames.altGr" : "keyNames.altRight";
    case Kind::MetaLeft: return "keyNames.metaLeft";
    case Kind::MetaRight: return "keyNames.metaRight";
    case Kind::Space: return "keyNames.space";
    // The empty id tells key_display that the catalogue has no entry for this kind.
    default: return {};
  }
}

}  // namespace

bool right_alt_is_alt_gr() { return keyboard_platform().right_alt_is_alt_gr(); }

std::string key_display(const platform::hotkey::HotkeyKey& key) {
  const std::string_view id = message_id(key);
  return id.empty() ? key.display() : locale::format(id);
}

std::string shortcut_display(const platform::hotkey::MatchedHotkey& hotkey) {
  std::vector<std::string> names;
  // Empty slots are skipped, so a one-key shortcut gets no stray " + ".
  for (const auto& slot : hotkey.slots)
    if (slot) names.push_back(key_display(*slot));
  return fmt::format("{}", fmt::join(names, " + "));
}

Result<std::string> shortcut_display(std::string_view text) {
  return shortcut_display(platform::hotkey::MatchedHotkey(PARLINO_TRY(platform::hotkey::VoiceHotkey::parse(text))));
}

}  // namespace parlino::keyboard
