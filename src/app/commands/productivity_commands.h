// The writing toolkit's commands: the state read, a change, a conflict decision, a synchronisation
// and the style example preview. Each runs as a task of the runtime.
#pragma once

#include "shell/dispatcher.h"

namespace parlino::app {

void register_productivity_commands(shell::Dispatcher& dispatcher);

}  // namespace parlino::app
