// The text-delivery command of the settings page and the desktop platform status it reports.
#pragma once

#include <string_view>

#include "shell/dispatcher.h"

namespace parlino::app {

inline constexpr std::string_view kPlatformStatusEvent = "parlino:desktop-platform-status";
inline constexpr std::string_view kPermissionWindowNotAllowed = "text_delivery_permission_window_not_allowed";
inline constexpr std::string_view kPermissionRequestFailed = "text_delivery_permission_request_failed";

// {"platform": "linux", "permissions": {"event_posting": {"supported": true, "authorized": ...}}}; events
// are posted with XTest, which needs no grant.
shell::Json desktop_platform_status(const shell::App& app);

void register_delivery_commands(shell::Dispatcher& dispatcher);

}  // namespace parlino::app
