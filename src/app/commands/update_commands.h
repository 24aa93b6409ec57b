// The update commands of the pages: the desktop updater's check, install request and state, the
// short state of the update offer with its postpone and install, and the staging and apply
// commands, which answer that the update is installed manually.
#pragma once

#include "shell/dispatcher.h"

namespace parlino::app {

void register_update_commands(shell::Dispatcher& d);

}  // namespace parlino::app
