// The commands of the rewrite service and its toast page, and the card pages' capsule origin.
#pragma once

#include "shell/dispatcher.h"

namespace parlino::app {

void register_transforms_commands(shell::Dispatcher& dispatcher);

}  // namespace parlino::app
