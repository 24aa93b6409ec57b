// The application's command table: every command whose body exists, registered on the one
// dispatcher that the shell hands page invocations to.
#pragma once

#include "shell/dispatcher.h"

namespace parlino::app {

void register_commands(shell::Dispatcher& dispatcher);

}  // namespace parlino::app
