// Native UI for the pages: context menus and confirmations over the calling window, the alert
// shown when the database is too new to start, and the permission actions (the desktop's settings
// pane for a permission, asking for accessibility and the microphone, the onboarding page's
// permission button and the accessibility repair). Failures are plain error codes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shell/dispatcher.h"

namespace parlino::app::native_ui {

inline constexpr std::string_view kSettingsUnavailable = "permission_settings_unavailable";
inline constexpr std::string_view kAccessibilityRequestFailed = "accessibility_permission_request_failed";
inline constexpr std::string_view kMicrophoneRequestFailed = "microphone_permission_request_failed";
inline constexpr std::string_view kRepairFailed = "accessibility_repair_failed";
inline constexpr std::string_view kRepairUnavailable = "accessibility_repair_tccutil_unavailable";
inline constexpr std::string_view kRepairBundleMissing = "accessibility_repair_bundle_missing";
inline constexpr std::string_view kRepairRelaunchFailed = "accessibility_repair_relaunch_failed";

inline constexpr std::string_view kMenuNotAllowed = "native_menu_not_allowed";
inline constexpr std::string_view kConfirmationNotAllowed = "native_confirmation_not_allowed";
inline constexpr std::string_view kUnavailable = "native_ui_unavailable";

inline constexpr std::size_t kMaxEntries = 32;
inline constexpr std::size_t kMaxIdLength = 80;
inline constexpr std::size_t kMaxLabelLength = 240;
inline constexpr std::size_t kMaxTitleLength = 400;
inline constexpr std::size_t kMaxDescriptionLength = 4000;
inline constexpr std::size_t kMaxButtonLength = 100;

// One item of a page's context menu; unknown members are ignored.
struct MenuEntry {
  std::string id;
  std::string label;
  bool separator = false;
  bool enabled = true;
};
void from_json(const nlohmann::json& j, MenuEntry& e);

struct Confirmation {
  std::string title;
  std::string description;
  std::string confirm_label;
  std::string cancel_label;
  bool danger = false;
};
void from_json(const nlohmann::json& j, Confirmation& c);

// Not blank (Unicode white space), at most `max` scalar values, no U+0000.
bool valid_text(std::string_view text, std::size_t max);
// 1 to 32 entries; each non-separator with a valid id (80) unique among them and a valid label (240).
bool valid_entries(const std::vector<MenuEntry>& entries);

// The modal alert that an update is required, titled after the product; main thread only.
void show_startup_update_required(std::string_view display_name);

// Checks the window (main or settings) and opens the pane; null or an error code.
shell::CommandResult<void> desktop_open_permission_settings(const shell::Window& caller, std::string_view permission);

void register_permission_commands(shell::Dispatcher& dispatcher);
// desktop_native_menu and desktop_native_confirm.
void register_native_ui_commands(shell::Dispatcher& dispatcher);

}  // namespace parlino::app::native_ui
