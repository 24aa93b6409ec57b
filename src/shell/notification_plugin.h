// The notification plug-in: pages of the application keep using the web notification API, which
// its page script replaces with calls of the native notify command (platform::notifier()).
#pragma once

#include <string>
#include <string_view>

namespace parlino::shell {

class Dispatcher;

// Arguments: `title` (string) and the optional `body` (string); answers null, or the failure as text.
inline constexpr std::string_view kNotifyCommand = "notification_notify";

// The page script, for ShellConfig::init_scripts after the bridge: on pages that have the bridge,
// `Notification` becomes a class whose permission is always granted and whose instances are shown
// natively, firing "show" or "error".
std::string notification_script();

void register_notification_commands(Dispatcher& dispatcher);

}  // namespace parlino::shell
