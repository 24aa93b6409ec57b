// Launch at login for the settings: "autostart_status" and "set_autostart", on the blocking pool.
#pragma once

#include "shell/dispatcher.h"

namespace parlino::app {

void register_autostart_commands(shell::Dispatcher& dispatcher);

}  // namespace parlino::app
