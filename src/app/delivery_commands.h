// The text-delivery command of the settings page, the desktop platform status and the onboarding's
// permission step.
#pragma once

#include <string_view>

#include "shell/dispatcher.h"

namespace parlino::app {

inline constexpr std::string_view kPlatformStatusEvent = "parlino:desktop-platform-status";
inline constexpr std::string_view kPermissionWindowNotAllowed = "text_delivery_permission_window_not_allowed";
inline constexpr std::string_view kPermissionRequestFailed = "text_delivery_permission_request_failed";
inline constexpr std::string_view kPermissionStepWindowNotAllowed = "permission_window_not_allowed";
inline constexpr std::string_view kPermissionStepCompleteFailed = "onboarding_permissions_complete_failed:";

// {"microphone_authorization": ..., "permissions": {"event_posting": {"supported": true, "authorized": ...}},
// "platform": "linux"}; events are posted with XTest, which needs no grant.
shell::Json desktop_platform_status(const shell::App& app);

void register_delivery_commands(shell::Dispatcher& dispatcher);

}  // namespace parlino::app
