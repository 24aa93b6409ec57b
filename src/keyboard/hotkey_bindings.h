// The installed shortcuts of the voice, Assistant and translation families.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "platform/hotkey.h"

namespace parlino::keyboard {

struct HotkeyBindings {
  // The defaults: voice AltRight, Assistant AltRight+Space, no translation shortcut.
  HotkeyBindings();
  HotkeyBindings(std::vector<platform::hotkey::VoiceHotkey> voice, std::vector<platform::hotkey::VoiceHotkey> assistant,
                 std::vector<platform::hotkey::VoiceHotkey> translation);

  using Entry = std::pair<platform::hotkey::ShortcutKind, std::reference_wrapper<const platform::hotkey::VoiceHotkey>>;
  // Assistant shortcuts first, then voice, then translation, so that a first-match lookup meets
  // a chord such as AltRight+Space before the AltRight it contains.
  std::vector<Entry> iter() const;

  std::vector<platform::hotkey::VoiceHotkey> voice;
  std::vector<platform::hotkey::VoiceHotkey> assistant;
  std::vector<platform::hotkey::VoiceHotkey> translation;
};

}  // namespace parlino::keyboard
