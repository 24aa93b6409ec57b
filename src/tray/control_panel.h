// The main window (the control panel) brought back to the user or put away: the status item's
// entry and left click, a second launch, a close request, and the first state at start. With the
// status item the main window may hide; without it the window is only ever minimised, so that it
// can always be found in the task bar.
#pragma once

#include <string_view>

#include "core/error.h"
#include "shell/shell.h"

namespace parlino::tray {

// Logs "window operation completed" or "window operation failed" for one window step.
void log_window_step(std::string_view step, const Result<void>& outcome);
// Brings the required-update window forward while a forced update is engaged; otherwise
// un-minimises, shows and focuses the main window, each step whatever the last one gave. Any
// thread: the work runs on the main thread.
void restore_control_panel(const shell::App& app, std::string_view source);
// On a close request of the main window: hides it when the status item exists ("tray.hide"),
// else shows and minimises it ("tray.show", "tray.minimize"). Any thread.
void close_main_window(const shell::App& app);
// The main window's first state: hidden after a launch at login when the status item exists;
// otherwise shown, and focused too when the item exists and the launch was not at login. Any thread.
void start_window_recovery(const shell::App& app, bool launched_at_login);

}  // namespace parlino::tray
