// The commands of the voice-bar page (actions, layout reports, page load, card collapse, page
// events) and the main window's answer to a card's destination.
#pragma once

#include "shell/dispatcher.h"

namespace parlino::app {

void register_voice_bar_commands(shell::Dispatcher& dispatcher);

}  // namespace parlino::app
