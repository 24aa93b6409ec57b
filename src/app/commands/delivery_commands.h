// The text-delivery command of the settings page, the desktop platform status and the onboarding's
// permission step.
#pragma once

#include <optional>
#include <string_view>

#include "shell/dispatcher.h"

namespace parlino::app {

inline constexpr std::string_view kPlatformStatusEvent = "parlino:desktop-platform-status";
inline constexpr std::string_view kPermissionWindowNotAllowed = "text_delivery_permission_window_not_allowed";
inline constexpr std::string_view kPermissionRequestFailed = "text_delivery_permission_request_failed";
inline constexpr std::string_view kPermissionStepWindowNotAllowed = "permission_window_not_allowed";
inline constexpr std::string_view kPermissionStepCompleteFailed = "onboarding_permissions_complete_failed:";

// A permission's member of the status: {"supported": false, "authorized": null} when it does not
// apply, else supported with whether it is granted.
shell::Json desktop_permission_payload(std::optional<bool> trusted);
// The platform facts the pages read, keys in ascending order: the permissions (accessibility from
// the desktop's grant, event posting with XTest, input monitoring not applicable), the global
// shortcuts, the microphone authorization read afresh, the audio recovery, the credential storage
// (null without an account session) and the update channel.
shell::Json desktop_platform_status(const shell::App& app);

void register_delivery_commands(shell::Dispatcher& dispatcher);

}  // namespace parlino::app
