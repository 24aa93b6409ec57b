// Commands through which the pages read the application's state, and the quick-dock shortcut
// labels; two that act: bringing the main window to a writing-toolkit section and logging an
// Alt key seen by a web view.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "locale/message.h"
#include "shell/shell.h"

namespace parlino::auth {
class SessionManager;
}

namespace parlino::app {

struct DesktopState;

inline constexpr std::string_view kNavigateProductivityEvent = "parlino:navigate-productivity";
inline constexpr std::string_view kVoiceShortcutUnavailable = "voice shortcut unavailable";
inline constexpr std::string_view kAssistantShortcutUnavailable = "assistant shortcut unavailable";
inline constexpr std::uint32_t kUiStateMaxLimit = 200;

template <class T>
using UiAnswer = std::expected<T, locale::UiError>;

// The main window's start state for one page of history (`limit` 1 to 200) of the account's
// cached identity, discarded when the account changes meanwhile. The answer carries `state_tag`, a
// digest of all of it; when `known_tag` is that digest, the answer is only
// {"unchanged": true, "state_tag": ...}. Blocks: call it off the runtime's worker threads.
UiAnswer<nlohmann::json> ui_state_snapshot(DesktopState& state, const auth::SessionManager& account,
                                           std::uint32_t limit, std::uint32_t offset,
                                           std::optional<std::string_view> known_tag = std::nullopt);
UiAnswer<nlohmann::json> ui_output_settings(const DesktopState& state);
UiAnswer<nlohmann::json> ui_language_state(const shell::App& app, const DesktopState& state);
nlohmann::json app_maintenance_state();

// The settings object with `voice`, `assistant`, `translation` and `translation_hotkey_valid`.
[[nodiscard]] Result<nlohmann::json> quick_dock_shortcut_payload(nlohmann::json settings);
UiAnswer<nlohmann::json> quick_dock_shortcuts_snapshot(DesktopState& state);

UiAnswer<void> productivity_open_manager(const shell::App& app, const shell::Window& caller, std::string_view section);
void ui_alt_key_diagnostic(const shell::Window& caller, const nlohmann::json& event, std::string_view phase,
                           bool paired);

}  // namespace parlino::app
