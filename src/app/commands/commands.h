// The application's command table: every command whose body exists, registered on the one
// dispatcher that the shell hands page invocations to.
#pragma once

#include "shell/dispatcher.h"

namespace parlino::app {

void register_commands(shell::Dispatcher& dispatcher);
// The dispatcher's spawner of task commands: the body runs on the current runtime's blocking pool;
// a runtime that refuses the task drops the job, whose responder then answers.
void spawn_command_task(shell::Job job);

}  // namespace parlino::app
