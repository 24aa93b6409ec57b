// The main window's road back to the user and away from the screen: what the menu-bar item's
// window handling does for a second launch, a deep link and a close request. Until the menu-bar
// item exists the main window is never hidden, only minimised, so that it can always be found.
#pragma once

#include <string_view>

#include "core/error.h"
#include "shell/shell.h"

namespace parlino::tray {

// Logs "window operation completed" or "window operation failed" for one window step.
void log_window_step(std::string_view step, const Result<void>& outcome);
// Brings the required-update window forward while a forced update is engaged; otherwise
// un-minimises, shows and focuses the main window. Any thread: the work runs on the main thread.
void restore_control_panel(const shell::App& app, std::string_view reason);
// On a close request of the main window: shows it, then minimises it ("tray.show", "tray.minimize").
// Any thread: the work runs on the main thread.
void close_main_window(const shell::App& app);

}  // namespace parlino::tray
