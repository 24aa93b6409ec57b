// The voice assistant's commands: the answer card's state and close, answer sources, saved
// answers, the privacy acknowledgement and the backend task commands.
#pragma once

#include "shell/dispatcher.h"

namespace parlino::app {

void register_assistant_commands(shell::Dispatcher& dispatcher);

}  // namespace parlino::app
