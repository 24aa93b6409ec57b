// The settings commands: store a change (`ui_update_settings`) or re-apply what is stored
// (`ui_reapply_settings`), bring the running application in line with the saved values, publish
// them to the pages and answer a receipt. Keys whose side effect failed stay pending in
// DesktopState and are retried by every later settings command.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "locale/message.h"
#include "shell/shell.h"

namespace parlino::app {

struct DesktopState;

inline constexpr std::string_view kSettingsChangedEvent = "parlino:settings-changed";
inline constexpr std::string_view kInputLanguagesChangedEvent = "parlino:input-languages-changed";
inline constexpr std::string_view kQuickDockShortcutsEvent = "parlino:quick-dock-shortcuts";
inline constexpr std::string_view kOutputSettingsChangedEvent = "parlino:output-settings-changed";
inline constexpr std::string_view kSettingsApplyPendingId = "native.customer.settings_apply_pending";
inline constexpr std::string_view kSettingsChangedId = "native.customer.settings_changed";
inline constexpr std::string_view kTranslationLanguageNotice = "global:translation-language";

using SettingsAnswer = std::expected<nlohmann::json, locale::UiError>;

SettingsAnswer ui_update_settings(const shell::App& app, DesktopState& state, const nlohmann::json& payload);
SettingsAnswer ui_reapply_settings(const shell::App& app, DesktopState& state, std::uint64_t expected_revision);

// An update without an expected revision, a reapply with one. Holds `settings_lock` throughout.
SettingsAnswer apply_settings_command(const shell::App& app, DesktopState& state, const nlohmann::json& payload,
                                      std::optional<std::uint64_t> expected_revision);
nlohmann::json settings_receipt(const shell::App& app, DesktopState& state, const nlohmann::json& payload,
                                nlohmann::json settings, std::optional<std::uint64_t> expected_revision);
// The keys whose side effect failed.
std::set<std::string> apply_saved_settings(const shell::App& app, DesktopState& state,
                                           const nlohmann::json& keys_to_apply, const nlohmann::json& settings);

}  // namespace parlino::app
