// The permission actions of the pages: opening the desktop's settings pane for a permission,
// asking for accessibility and the microphone, the onboarding page's permission button and the
// accessibility repair. Failures are plain error codes.
#pragma once

#include <string_view>

#include "shell/dispatcher.h"

namespace parlino::app::native_ui {

inline constexpr std::string_view kSettingsUnavailable = "permission_settings_unavailable";
inline constexpr std::string_view kAccessibilityRequestFailed = "accessibility_permission_request_failed";
inline constexpr std::string_view kMicrophoneRequestFailed = "microphone_permission_request_failed";
inline constexpr std::string_view kRepairFailed = "accessibility_repair_failed";
inline constexpr std::string_view kRepairUnavailable = "accessibility_repair_tccutil_unavailable";
inline constexpr std::string_view kRepairBundleMissing = "accessibility_repair_bundle_missing";
inline constexpr std::string_view kRepairRelaunchFailed = "accessibility_repair_relaunch_failed";

// Checks the window (main or settings) and opens the pane; null or an error code.
shell::CommandResult<void> desktop_open_permission_settings(const shell::Window& caller, std::string_view permission);

void register_permission_commands(shell::Dispatcher& dispatcher);

}  // namespace parlino::app::native_ui
