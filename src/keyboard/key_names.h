// The names of shortcuts as a person reads them on this desktop: each key by its Linux name in the
// interface language ("Right Alt", "Alt rechts"), the right Alt key as "Alt Gr" where the layout
// makes it AltGr, joined by " + ".
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/hotkey.h"

namespace parlino::keyboard {

// Whether the layout now makes the right Alt key AltGr.
bool right_alt_is_alt_gr();
std::string key_display(const platform::hotkey::HotkeyKey& key);
std::string shortcut_display(const platform::hotkey::MatchedHotkey& hotkey);
// The display of a shortcut text ("AltRight+Space"), or its reading error.
[[nodiscard]] Result<std::string> shortcut_display(std::string_view text);

}  // namespace parlino::keyboard
