/*
 * Lets the main and settings windows ask for the accessibility and microphone permissions, open
 * the matching settings pane and repair a stuck accessibility grant. Requests run as coroutines,
 * with the accessibility prompt and the repair moved off the main thread by off_main. A request
 * that gets through ends in publish_status, which sends the fresh platform status to the pages and
 * also returns it to the caller. Failures reach the page as fixed codes, with details kept for the
 * log. The repair differs: its success ends the process, so its command can answer with an error
 * alone.
 */
#include "app/native_ui.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/delivery_commands.h"
#include "app/neighbours.h"
#include "app/off_main.h"
#include "audio/permissions.h"
#include "core/log.h"
#include "keyboard/engine.h"
#include "platform/accessibility_grant.h"
#include "platform/desktop_settings.h"
#include "platform/process_launcher.h"

namespace parlino::app::native_ui {
namespace {

using shell::CommandError;
using shell::CommandResult;
using shell::Json;

constexpr std::string_view kLog = "parlino_client::app::native_ui";
constexpr std::string_view kAccessibilityNotice = "global:accessibility-permission";

// Checked at the start of each command here, before a prompt, a reset or a settings pane can
// appear.
bool may_ask(const shell::Window& caller) { return caller.label() == "main" || caller.label() == "settings"; }
CommandError code(std::string_view text) { return CommandError(std::string(text)); }

// Takes the grant back and starts the application afresh; returns only with an error code.
std::string_view repair_accessibility_and_relaunch() {
  // The reset comes first: if it fails, the running application is left as it is and nothing is
  // relaunched.
  if (auto reset = platform::accessibility_grant()->reset(); !reset) {
    log::warn(kLog, "accessibility repair unavailable", {{"error", reset.error().message()}});
    return kRepairUnavailable;
  }
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Three levels up from the executable: /Applications/X.app/Contents/MacOS/x gives
  // /Applications/X.app.
  const auto bundle = executable.parent_path().parent_path().parent_path();
  // The symlink's error is tested before exists() runs, because that call overwrites ec.
  if (ec || executable.empty() || bundle.extension() != ".app" || !std::filesystem::exists(bundle, ec))
    return kRepairBundleMissing;
  // The -n switch makes open start a new instance although this one is still running; without it,
  // open would just bring the running one forward.
  if (!platform::process_launcher()->spawn_detached({"/usr/bin/open", {"-n", bundle.string()}, {}}))
    return kRepairRelaunchFailed;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Reached after a successful spawn alone, so a failed relaunch leaves this process alive to
  // report its code.
  std::exit(0);
}

// The status is read once, so the pages and the caller get the same value. A failed emit is
// ignored, as the caller still has its answer.
Json publish_status(const shell::App& app) {
  Json status = desktop_platform_status(app);
  (void)app.emit(kPlatformStatusEvent, status);
  return status;
}

// The prompt on the blocking pool, then the withdrawal of the voice bar's notice and the status.
rt::Task<CommandResult<Json>> request_accessibility(shell::App app) {
  // A prompt that leaves the grant missing still counts as success: the page then learns the state
  // from the status, not from an error. The work itself returns no error, so
  // kAccessibilityRequestFailed stands for a failure of off_main.
  auto prompted = co_await off_main("desktop_request_accessibility_permission", []() -> Result<void> {
    auto grant = platform::accessibility_grant();
    // An existing grant skips the prompt and goes straight to the keyboard retry, which needs the
    // grant in both cases.
    if (!grant->trusted()) {
      (void)grant->prompt();
      if (!grant->trusted()) return {};
    }
    (void)keyboard::KeyboardEngine::retry_global_without_prompt();
    return {};
  });
  if (!prompted) co_return std::unexpected(code(kAccessibilityRequestFailed));
  // Asked again because the work above reports success with or without the grant. The hook may be
  // unset, so it is tested before the call.
  if (platform::accessibility_grant()->trusted())
    if (auto invalidate = neighbours().invalidate_voice_bar_notice) invalidate(kAccessibilityNotice);
  co_return publish_status(app);
}

rt::Task<CommandResult<Json>> request_accessibility_command(shell::App app, shell::Window caller) {
  if (!may_ask(caller)) co_return std::unexpected(code(kPermissionStepWindowNotAllowed));
  co_return co_await request_accessibility(std::move(app));
}

rt::Task<CommandResult<void>> repair_accessibility_command(shell::Window caller) {
  if (!may_ask(caller)) co_return std::unexpected(code(kPermissionStepWindowNotAllowed));
  // The code returned by the repair travels as the value of a successful result, which keeps it
  // apart from a failure of off_main; the first is passed on as it is, the second becomes
  // kRepairFailed.
  auto repaired = co_await off_main("desktop_repair_accessibility_permission", [] {
    return Result<std::string_view>(repair_accessibility_and_relaunch());
  });
  if (!repaired) co_return std::unexpected(code(kRepairFailed));
  co_return std::unexpected(code(*repaired));
}

rt::Task<CommandResult<Json>> request_microphone_command(shell::App app, shell::Window caller) {
  if (!may_ask(caller)) co_return std::unexpected(code(kPermissionStepWindowNotAllowed));
  // Read before the request, since the request can change it.
  const auto prior = audio::permissions::status();
  auto requested = co_await audio::permissions::request_for_capture();
  using audio::permissions::MicrophoneAuthorization;
  // Go by the listed states, not the name: for these three the settings pane opens just when the
  // request fails. For any other prior state it opens even after a successful request.
  const bool answered_before = prior == MicrophoneAuthorization::NotDetermined ||
                               prior == MicrophoneAuthorization::Authorized ||
                               prior == MicrophoneAuthorization::Unavailable;
  if (!requested || !answered_before) (void)desktop_open_permission_settings(caller, "microphone");
  co_return publish_status(app);
}

rt::Task<CommandResult<Json>> open_onboarding_permission_command(shell::App app, shell::Window caller, std::string permission) {
  if (!may_ask(caller)) co_return std::unexpected(code(kPermissionStepWindowNotAllowed));
  if (permission == "accessibility") {
    // This already publishes a status; another follows once the pane is open, so that the answer
    // reflects the state at that point.
    auto requested = co_await request_accessibility(app);
    if (!requested) co_return std::unexpected(std::move(requested.error()));
    if (auto opened = desktop_open_permission_settings(caller, "accessibility"); !opened)
      co_return std::unexpected(std::move(opened.error()));
    co_return publish_status(app);
  }
  if (permission == "microphone") {
    // The system is asked just while the permission is undetermined; in any other state, granted
    // included, the settings pane opens instead.
    if (audio::permissions::status() == audio::permissions::MicrophoneAuthorization::NotDetermined) {
      if (!audio::permissions::request_from_permission_page()) co_return std::unexpected(code(kMicrophoneRequestFailed));
    } else if (auto opened = desktop_open_permission_settings(caller, "microphone"); !opened) {
      co_return std::unexpected(std::move(opened.error()));
    }
    co_return publish_status(app);
  }
  co_return std::unexpected(code(kSettingsUnavailable));
}

}  // namespace

CommandResult<void> desktop_open_permission_settings(const shell::Window& caller, std::string_view permission) {
  if (!may_ask(caller)) return std::unexpected(code(kPermissionStepWindowNotAllowed));
  // Wider than the onboarding command, which takes accessibility and microphone alone. An unknown
  // name gets the same code as a pane that fails to open.
  if (permission != "input_monitoring" && permission != "accessibility" && permission != "event_posting" &&
      permission != "microphone")
    return std::unexpected(code(kSettingsUnavailable));
  if (auto opened = platform::DesktopSettings::open(permission); !opened) {
    // The cause is kept here, because the page receives just the general code.
    log::info(kLog, "permission settings pane unavailable", {{"permission", permission}, {"error", opened.error().message()}});
    return std::unexpected(code(kSettingsUnavailable));
  }
  return {};
}

void register_permission_commands(shell::Dispatcher& d) {
  using namespace shell;
  d.add("desktop_open_permission_settings", Mode::Inline,
        [](Window caller, std::string permission) { return desktop_open_permission_settings(caller, permission); },
        calling_window(), arg<std::string>("permission"));
  // These handlers are coroutines and take the app and window by value, so both stay valid across
  // their suspensions.
  d.add("desktop_request_accessibility_permission", Mode::Async, request_accessibility_command, app_handle(), calling_window());
  d.add("desktop_repair_accessibility_permission", Mode::Async, repair_accessibility_command, calling_window());
  d.add("desktop_request_microphone_permission", Mode::Async, request_microphone_command, app_handle(), calling_window());
  d.add("desktop_open_onboarding_permission", Mode::Async, open_onboarding_permission_command, app_handle(),
        calling_window(), arg<std::string>("permission"));
}

}  // namespace parlino::app::native_ui
