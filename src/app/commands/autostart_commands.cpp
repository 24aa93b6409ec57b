/*
 * Connects the two launch-at-login commands to the autostart module. Both coroutines hand the
 * system call to off_main and await it, so the calling thread is not held up, then turn a failure
 * into a localized error that falls back to kActionFailedId.
 */
#include "app/commands/autostart_commands.h"

#include "app/off_main.h"
#include "app/ui_error.h"
#include "autostart/autostart.h"

namespace parlino::app {
namespace {

using shell::CommandError;
using shell::CommandResult;

rt::Task<CommandResult<bool>> autostart_status_command() {
  auto state = co_await off_main("autostart_status", [] { return autostart::status(); });
  if (!state) co_return std::unexpected(CommandError(locale::UiError::from_error(state.error(), kActionFailedId)));
  // A pending approval is answered as an error, not as false, so the page can tell it from a plain
  // "off"; the states left after this line reduce to true for Enabled and false otherwise.
  if (*state == autostart::LoginState::RequiresApproval)
    co_return std::unexpected(
        CommandError(locale::UiError::from_error(Error(std::string(autostart::kRequiresApproval)), kActionFailedId)));
  co_return *state == autostart::LoginState::Enabled;
}

rt::Task<CommandResult<bool>> set_autostart_command(bool enabled) {
  auto changed = co_await off_main("set_autostart", [enabled] { return autostart::set_enabled(enabled); });
  if (!changed) co_return std::unexpected(CommandError(locale::UiError::from_error(changed.error(), kActionFailedId)));
  co_return *changed;
}

}  // namespace

void register_autostart_commands(shell::Dispatcher& d) {
  using shell::Mode;
  d.add("autostart_status", Mode::Async, autostart_status_command);
  d.add("set_autostart", Mode::Async, set_autostart_command, shell::arg<bool>("enabled"));
}

}  // namespace parlino::app
