// The three stored global shortcuts: reading with defaults, validated updates, the repair of
// conflicting shortcuts at the bootstrap and at every start.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/sqlite.h"
#include "platform/hotkey.h"

namespace parlino::history {

struct HotkeySetting {
  std::string_view key;
  std::string_view default_value;
  bool allow_empty = false;
};

inline constexpr HotkeySetting kVoiceHotkey{"voice_hotkey", platform::hotkey::kDefaultVoiceHotkey, false};
inline constexpr HotkeySetting kAssistantHotkey{"assistant_hotkey", platform::hotkey::kDefaultAssistantHotkey, false};
inline constexpr HotkeySetting kTranslationHotkey{"translation_hotkey", "AltRight+ShiftRight", true};
inline constexpr std::string_view kTransformsHotkeyKey = "transforms_hotkey";

// The stored shortcut in canonical form, or the default when nothing usable is stored.
[[nodiscard]] Result<std::string> read_hotkey(sqlite::Connection& connection, const HotkeySetting& setting);
// Validates and stores the member named by `setting.key` of `changes`, when present.
[[nodiscard]] Result<void> update_hotkey(sqlite::Connection& connection, const nlohmann::json& changes,
                                         const HotkeySetting& setting);
// Bootstrap step: resolves conflicts between the stored shortcuts and stores all three.
[[nodiscard]] Result<void> initialize_hotkeys(sqlite::Connection& connection);
// Every start: the shortcuts as read (an unreadable one as its default) must not collide. An
// Assistant shortcut equal to the voice shortcut moves to a free one; a translation shortcut equal
// to either is cleared. Only repaired values are written, in one transaction.
[[nodiscard]] Result<void> repair_hotkey_collisions(sqlite::Connection& connection);

}  // namespace parlino::history
