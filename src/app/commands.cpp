#include "app/commands.h"

namespace parlino::app {

void register_commands(shell::Dispatcher& d) {
  using namespace shell;
  // The main window keeps the decorations it was created with.
  d.add("set_main_decorations", Mode::Inline, [](Window, bool) { return CommandResult<void>(); }, calling_window(),
        arg<bool>("decorated"));
}

}  // namespace parlino::app
