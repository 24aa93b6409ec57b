// Quit coordination: every request to quit (a signal, the application menu, the status item, the
// controller asked to shut down) reaches the shell's termination handler, which defers the answer,
// hands the quit to the controller, lets it ask the open pages to save, and answers the shell
// once the pages acknowledged (or cancels the quit when one could not save in 5 seconds).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel.h"
#include "core/error.h"
#include "core/task.h"
#include "shell/dispatcher.h"
#include "shell/shell.h"
#include "tray/termination.h"

namespace parlino::app::quit_coordination {

inline constexpr std::string_view kPrepareQuitEvent = "parlino:prepare-quit";
inline constexpr std::string_view kQuitCancelledEvent = "parlino:quit-cancelled";
inline constexpr std::string_view kUnavailable = "macOS termination coordination is unavailable";
inline constexpr std::string_view kInvalidRequest = "invalid termination request";
inline constexpr std::string_view kWindowRefused = "this window cannot acknowledge application termination";
inline constexpr std::string_view kStillSaving = "a window is still saving; quit was cancelled";
inline constexpr std::string_view kCouldNotSave = "a window could not save; quit was cancelled";
inline constexpr std::string_view kSuperseded = "termination save was superseded";
inline constexpr std::chrono::seconds kSaveLimit{5};

// A request id: one optional "+", then decimal digits, within the unsigned 64-bit range.
std::optional<std::uint64_t> parse_request_id(std::string_view text);
// The windows asked to save before a quit.
bool is_participant(std::string_view label);

// Main thread, once: registers the coordination and installs the shell's termination handler,
// which sends each new quit to the controller on `sender`.
[[nodiscard]] Result<void> install(const shell::App& app, rt::Sender<tray::TrayAction> sender);
// Whether a quit is in progress; false before install.
bool is_pending(const shell::App& app);
// Asks the shell to terminate, always from a later turn of the event loop.
[[nodiscard]] Result<void> request_quit(const shell::App& app);
// The save handshake for request `id`: true when every participant saved (the gate is then
// Saved), false when `id` is not the request waiting, an error when the handshake failed. After
// a signal the quit goes on whatever the pages answered: a signal cannot be refused.
rt::Task<Result<bool>> prepare_shutdown(shell::App app, std::uint64_t id);
// Schedules the negative reply and "parlino:quit-cancelled" on the main thread.
[[nodiscard]] Result<void> cancel_shutdown(const shell::App& app, std::uint64_t id);
// After the controller's loop ended: true when a saved quit is being approved (the positive reply
// is scheduled), false when there is none.
[[nodiscard]] Result<bool> complete_after_controller(const shell::App& app);
// Runs the action once on the main thread from the event loop; an action reached off the main
// thread is dropped.
[[nodiscard]] Result<void> on_run_loop(const shell::App& app, std::move_only_function<void()> action);

// The controller's view of the above.
std::shared_ptr<tray::Termination> controller_port(shell::App app);

// "macos_quit_ack" {"requestId", "saved"} from a participant: null, or a plain error text.
void register_commands(shell::Dispatcher& dispatcher);

}  // namespace parlino::app::quit_coordination
