/*
 * Answers the pages' requests for input devices and runs the microphone test by exchanging
 * messages with the dictation controller. Start and stop each send a message holding a one-shot
 * reply sender, wait a limited time for the reply, then return a fresh snapshot of the shared test
 * state; status returns the snapshot alone. A generation counter in DesktopState links start and
 * stop, so that a start still waiting for the permission answer notices that it was overtaken.
 * Registration wraps these functions into dispatcher commands and blocks a task worker on the
 * coroutines.
 */
#include "app/commands/audio_commands.h"

#include "app/off_main.h"
#include "app/ui_error.h"
#include "audio/devices.h"
#include "audio/permissions.h"
#include "auth/session_manager.h"
#include "core/log.h"
#include "core/runtime.h"

namespace parlino::app {
namespace {

namespace mt = audio::microphone_test;

constexpr std::string_view kStartInSettings = "native.app.start_the_microphone_test_in_settings";
constexpr std::string_view kServiceUnavailable = "native.app.the_microphone_service_is_unavailable";
constexpr std::string_view kBusy = "native.app.the_microphone_is_busy_try_again_shortly";
constexpr std::string_view kServiceStopped = "native.app.the_microphone_service_has_stopped";
constexpr std::string_view kStopTimedOut = "native.app.stopping_the_microphone_test_timed_out";

// A status read is a sign of life measured on the runtime's clock, as the controller's
// abandonment check measures it.
mt::MicrophoneTestState::Instant test_clock_now() {
  return mt::MicrophoneTestState::Instant(rt::Clock::now().time_since_epoch());
}

// A failed query counts as not visible, so a start is refused when the window's state can't be
// read. The focus check follows the same rule.
bool visible(const shell::Window& w) {
  auto v = w.is_visible();
  return v && *v;
}

bool focused(const shell::Window& w) {
  auto f = w.is_focused();
  return f && *f;
}

// The status is read at the time of the call, so calling this after the permission request reports
// what the request led to. A failed emit is ignored and doesn't change the command's answer.
void emit_permission(const shell::App& app) {
  nlohmann::json payload = {{"status", audio::permissions::json_name(audio::permissions::status())},
                            {"retry_required", false}};
  (void)app.emit(kMicrophonePermissionChangedEvent, payload);
}

shell::Json as_json(nlohmann::ordered_json j) { return shell::Json(std::move(j)); }

}  // namespace

void note_command_time(std::string_view command, rt::Clock::duration elapsed) {
  // The cast drops fractions: 499.9 ms becomes 499 and stays silent, while 500 ms is logged.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms < 500) return;
  log::warn("parlino_client::app", "slow_command",
            {{"startup_event", "slow_command"}, {"startup_command", command}, {"elapsed_ms", ms}});
}

// The device query is handed to off_main and awaited, so the coroutine is suspended while the
// names are gathered.
rt::Task<std::expected<nlohmann::json, locale::UiError>> audio_input_devices() {
  auto names = co_await off_main("audio_input_devices", [] { return audio::input_device_names(); });
  if (!names) co_return std::unexpected(ui_error_ref(names.error()));
  co_return nlohmann::json(*names);
}

// Works in three stages: check the caller and account, ask for permission, then check again and
// hand the test to the controller. The parameters are taken by value because they must outlive the
// suspensions.
rt::Task<AudioAnswer> microphone_test_start(shell::App app, shell::Window caller, std::shared_ptr<DesktopState> desktop,
                                           std::shared_ptr<auth::SessionManager> account) {
  if (!is_settings_window(caller.label()) || !visible(caller)) co_return std::unexpected(ui_message(kStartInSettings));
  if (auto signed_in = account->require_signed_in(); !signed_in) co_return std::unexpected(ui_error_ref(signed_in.error()));
  // Both numbers are taken before the permission request, which can suspend for as long as the
  // user needs to answer. They are compared afterwards to detect a change in between.
  std::uint64_t revision = account->account_revision();
  // fetch_add returns the old value, so one is added to get this start's own number. With the
  // counter at 4, this start gets 5; a stop or second start during the wait makes it 6, and the
  // check below refuses this one.
  std::uint64_t generation = desktop->microphone_test_generation.fetch_add(1) + 1;

  auto granted = co_await audio::permissions::request_for_capture();
  // Sent before the result is examined, so the pages learn of a refusal as well as a grant.
  emit_permission(app);
  if (!granted) co_return std::unexpected(ui_error_ref(granted.error()));

  // Everything the first checks established may have changed during the wait. Focus is demanded
  // only here, and the window is looked up again by label because the handle alone doesn't show
  // that it still exists.
  bool unchanged = desktop->microphone_test_generation.load() == generation &&
                   account->account_revision() == revision && account->require_signed_in().has_value() &&
                   visible(caller) && focused(caller) && app.window(caller.label()).has_value();
  if (!unchanged) co_return std::unexpected(ui_message(kStartInSettings));

  auto [reply, answer] = rt::oneshot<std::optional<locale::LocalizedMessage>>();
  // The message owns the reply sender, and carries the revision read before the permission
  // request, which was just confirmed as current.
  mt::StartTest start{revision, std::make_unique<rt::OneshotSender<std::optional<locale::LocalizedMessage>>>(std::move(reply)),
                      desktop->microphone_test};
  if (!desktop->audio_control.send(std::move(start))) co_return std::unexpected(ui_message(kServiceUnavailable));
  auto outcome = co_await rt::timeout(kControllerReplyLimit, answer.recv());
  // Three layers are opened in turn: an empty outer value means the time limit passed, an empty
  // middle one that no reply can come any more, and a filled inner one is the controller's reason
  // for refusing. Only an empty inner message means the test started.
  if (!outcome) co_return std::unexpected(ui_message(kBusy));
  if (!*outcome) co_return std::unexpected(ui_message(kServiceStopped));
  if (**outcome) co_return std::unexpected(locale::UiError{std::move(***outcome), {}, {}, {}});
  co_return mt::to_json(desktop->microphone_test->snapshot(test_clock_now()));
}

rt::Task<AudioAnswer> microphone_test_stop(shell::Window caller, std::shared_ptr<DesktopState> desktop) {
  if (!is_settings_window(caller.label())) co_return std::unexpected(ui_message(kOnlyInSettingsId));
  // Raised before the message is sent, so a start still waiting for permission is cancelled even
  // if the controller can't be reached.
  desktop->microphone_test_generation.fetch_add(1);
  // The reply has no content; its arrival alone confirms the stop.
  auto [reply, answer] = rt::oneshot<std::monostate>();
  if (!desktop->audio_control.send(mt::StopTest{std::make_unique<rt::OneshotSender<std::monostate>>(std::move(reply))}))
    co_return std::unexpected(ui_message(kServiceUnavailable));
  auto outcome = co_await rt::timeout(kControllerReplyLimit, answer.recv());
  if (!outcome) co_return std::unexpected(ui_message(kStopTimedOut));
  if (!*outcome) co_return std::unexpected(ui_message(kServiceStopped));
  co_return mt::to_json(desktop->microphone_test->snapshot(test_clock_now()));
}

// Nothing suspends here, so references suffice and the command can run inline.
AudioAnswer microphone_test_status(const shell::Window& caller, DesktopState& desktop) {
  if (!is_settings_window(caller.label())) return std::unexpected(ui_message(kOnlyInSettingsId));
  return mt::to_json(desktop.microphone_test->snapshot(test_clock_now()));
}

void register_audio_commands(shell::Dispatcher& d) {
  using namespace shell;
  using Desktop = std::shared_ptr<DesktopState>;
  // Shared by the three test commands, which all yield an AudioAnswer. The device list has a
  // different JSON type and converts its result itself.
  auto answer = [](auto result) -> CommandResult<Json> {
    if (!result) return std::unexpected(CommandError(std::move(result.error())));
    return as_json(std::move(*result));
  };
  d.add("audio_input_devices", Mode::Task, []() -> CommandResult<Json> {
    auto result = rt::Runtime::current().block_on(audio_input_devices());
    if (!result) return std::unexpected(CommandError(std::move(result.error())));
    return std::move(*result);
  });
  d.add("microphone_test_start", Mode::Task,
        [answer](App app, Window caller, Desktop desktop) -> CommandResult<Json> {
          // The session is looked up at each call rather than through a state extractor, so its
          // absence can be answered with this command's own message.
          auto account = app.state<auth::SessionManager>();
          if (!account) return std::unexpected(CommandError(ui_message(kActionFailedId)));
          return answer(rt::Runtime::current().block_on(microphone_test_start(app, caller, desktop, account)));
        },
        app_handle(), calling_window(), state<DesktopState>("state"));
  d.add("microphone_test_stop", Mode::Task,
        [answer](Window caller, Desktop desktop) -> CommandResult<Json> {
          return answer(rt::Runtime::current().block_on(microphone_test_stop(caller, desktop)));
        },
        calling_window(), state<DesktopState>("state"));
  d.add("microphone_test_status", Mode::Inline,
        [answer](Window caller, Desktop desktop) -> CommandResult<Json> {
          return answer(microphone_test_status(caller, *desktop));
        },
        calling_window(), state<DesktopState>("state"));
}

}  // namespace parlino::app
