// The account commands of the pages: sign-in by browser, password and e-mail code, sign-out,
// the account website, identity links, devices, security, password recovery and change.
#pragma once

#include "shell/dispatcher.h"

namespace parlino::app {

void register_auth_commands(shell::Dispatcher& dispatcher);

}  // namespace parlino::app
