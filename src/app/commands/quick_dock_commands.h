// The quick dock's page commands (visibility, motion, layout, menus, actions, shortcut labels) and
// the settings' preview of the recording cues.
#pragma once

#include <optional>
#include <string_view>

#include "app/desktop_state.h"
#include "app/commands/keyboard_commands.h"
#include "shell/dispatcher.h"

namespace parlino::app {

inline constexpr std::string_view kNavigateHistoryEvent = "parlino:navigate-history";
inline constexpr std::string_view kPreviewInSettingsId = "native.app.preview_recording_sounds_in_settings";

// The bodies, open for tests; errors are the UiErrors the pages receive.
std::expected<void, locale::UiError> quick_dock_visibility_action(const shell::App& app, const shell::Window& caller,
                                                                  DesktopState& state, std::string_view action);
std::expected<void, locale::UiError> quick_dock_action(const shell::App& app, const shell::Window& caller,
                                                       const UiKeyboardState& keyboard, std::string_view action);
std::expected<void, locale::UiError> preview_recording_sounds(const shell::Window& caller,
                                                              std::optional<std::uint64_t> volume);

void register_quick_dock_commands(shell::Dispatcher& dispatcher);

}  // namespace parlino::app
