// The application's reactions to the shell: window events, a second launch of the program and
// the launch-at-login check.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/login_item.h"
#include "shell/shell.h"

namespace parlino::app {

inline constexpr std::string_view kAutostartArgument = platform::kLoginLaunchArgument;
inline constexpr std::string_view kSettingsCloseRequestedEvent = "parlino:settings-window-close-requested";
inline constexpr std::string_view kAccountRefreshEvent = "parlino:account-refresh";

// Whether one argument equals "--autostart", whole and byte for byte.
bool has_autostart_argument(std::span<const std::string> args);
// This process's arguments, the program path first.
std::vector<std::string> process_arguments();

// The window-event callback: runs on the main thread for every event of every window.
void on_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event);
// The presence run-event hook: once the presence service is registered, a system resume asks it
// for a backend prewarm ("system_wake").
void on_presence_run_event(shell::App& app, shell::RunEvent event);
// The application's run events: Reopen restores the control panel ("tray"); Exit cleans the window
// observers up and clears the termination handler.
void on_run_event(shell::App& app, shell::RunEvent event);
// Control+Q in the main window quits, as the application menu's Quit does.
bool on_window_shortcut(shell::App& app, shell::Window& window, std::string_view chord);
// The second-launch callback, given the second process's arguments; any thread.
void on_second_instance(const shell::App& app, std::span<const std::string> args);
// The open-URL handler of the deep-link plug-in, given the event payload (a JSON array of URLs):
// hands the URLs to the browser sign-in and brings the main window forward. Never fails.
void on_open_url(const shell::App& app, const shell::Json& payload);

namespace login_launch {
// On Linux a launch at login carries "--autostart"; answers false off the main thread.
bool is_login_item_launch();
}  // namespace login_launch

}  // namespace parlino::app
