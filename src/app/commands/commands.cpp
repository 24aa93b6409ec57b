/*
 * Fills the dispatcher with the application's commands: the general interface commands are bound
 * here, then one registration function per feature adds the rest. A command is a name, a mode, a
 * body and a list of descriptors that supply the body's arguments. Bodies call plain functions
 * that answer with a localized error type, which command_result translates for the shell. Bodies
 * in Task mode may block, since spawn_command_task puts their jobs on the runtime's blocking pool.
 */
#include "app/commands/commands.h"
#include "app/commands/assistant_commands.h"

#include "app/windows/appearance.h"
#include "app/commands/audio_commands.h"
#include "app/commands/auth_commands.h"
#include "app/windows/auth_windows.h"
#include "app/commands/autostart_commands.h"
#include "app/commands/delivery_commands.h"
#include "app/commands/diagnostics_commands.h"
#include "app/commands/dictionary_commands.h"
#include "app/commands/dictionary_notice_commands.h"
#include "app/commands/history_commands.h"
#include "app/commands/onboarding_commands.h"
#include "app/desktop_state.h"
#include "app/commands/keyboard_commands.h"
#include "app/windows/settings_navigation.h"
#include "app/quit_coordination.h"
#include "app/windows/native_ui.h"
#include "app/commands/productivity_commands.h"
#include "app/commands/settings_commands.h"
#include "app/commands/statistics_commands.h"
#include "app/commands/transforms_commands.h"
#include "app/ui_error.h"
#include "app/commands/ui_state_commands.h"
#include "app/commands/update_commands.h"
#include "app/commands/voice_bar_commands.h"
#include "app/voice_capabilities.h"
#include "app/commands/quick_dock_commands.h"
#include "auth/auth_state.h"
#include "auth/session_manager.h"
#include "context/capture.h"
#include "core/runtime.h"
#include "onboarding/onboarding.h"
#include "shell/notification_plugin.h"

namespace parlino::app {
namespace {

using shell::CommandResult;
using shell::Json;

// Converts an answer from the interface functions into the shell's result type, moving the value
// or the error instead of copying it.
template <class T>
CommandResult<T> command_result(std::expected<T, locale::UiError> answer) {
  // The error branch comes first for both kinds of T, since what follows assumes success: a void
  // answer becomes an empty result, and dereferencing the answer is valid only when it holds a
  // value.
  if (!answer) return std::unexpected(shell::CommandError(std::move(answer.error())));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*answer);
}

}  // namespace

// Wraps the job in a small coroutine that awaits the blocking pool, because rt::spawn takes a
// task. The lambda captures nothing and receives the job as a parameter, so the job lives in the
// coroutine frame and not in the closure, which is gone once this function returns. The spawn
// result is dropped on purpose: nobody waits here.
void spawn_command_task(shell::Job job) {
  auto run = [](shell::Job job) -> rt::Task<void> { co_await rt::spawn_blocking(std::move(job)); };
  (void)rt::spawn(run(std::move(job)));
}

// Descriptors pair with the body's parameters by position, so the two lists must change together.
// For example, ui_state takes App last and therefore lists app_handle() last.
void register_commands(shell::Dispatcher& d) {
  using namespace shell;
  using Desktop = std::shared_ptr<DesktopState>;
  // The main window keeps the decorations it was created with.
  d.add("set_main_decorations", Mode::Inline, [](Window, bool) { return CommandResult<void>(); }, calling_window(),
        arg<bool>("decorated"));

  // The payload goes through as raw JSON; checking its members is left to ui_update_settings,
  // whose error reaches the page through command_result.
  d.add("ui_update_settings", Mode::Task,
        [](App app, Desktop s, Json payload) { return command_result(ui_update_settings(app, *s, payload)); },
        app_handle(), state<DesktopState>("state"), arg<Json>("payload"));
  // The page sends the revision it expects, which is passed on so that the callee can compare it
  // with the settings it holds.
  d.add("ui_reapply_settings", Mode::Task,
        [](App app, Desktop s, std::uint64_t revision) { return command_result(ui_reapply_settings(app, *s, revision)); },
        app_handle(), state<DesktopState>("state"), arg<std::uint64_t>("expectedRevision"));
  d.add("ui_theme_state", Mode::Inline, [](App app, Desktop s) { return command_result(ui_theme_state(app, *s)); },
        app_handle(), state<DesktopState>("state"));

  d.add("ui_state", Mode::Task,
        [](std::uint32_t limit, std::uint32_t offset, std::optional<std::string> known_tag, App app) -> CommandResult<Json> {
          // Both services are looked up in the body instead of through state descriptors, so that
          // a missing one gives the general localized failure below.
          auto desktop = app.state<DesktopState>();
          auto account = app.state<auth::SessionManager>();
          if (!desktop || !account)
            return std::unexpected(CommandError(locale::UiError{locale::LocalizedMessage(std::string(kActionFailedId)), {}, {}, {}}));
          return command_result(ui_state_snapshot(*desktop, *account, limit, offset, known_tag));
        },
        arg<std::uint32_t>("limit"), arg<std::uint32_t>("offset"), optional<std::string>("knownTag"), app_handle());
  d.add("ui_output_settings", Mode::Inline, [](Desktop s) { return command_result(ui_output_settings(*s)); },
        state<DesktopState>("state"));
  d.add("ui_language_state", Mode::Inline, [](App app, Desktop s) { return command_result(ui_language_state(app, *s)); },
        app_handle(), state<DesktopState>("state"));
  d.add("app_maintenance_state", Mode::Inline, [] { return CommandResult<Json>(app_maintenance_state()); });
  d.add("productivity_open_manager", Mode::Inline,
        [](App app, Window caller, std::string section) {
          return command_result(productivity_open_manager(app, caller, section));
        },
        app_handle(), calling_window(), arg<std::string>("section"));
  // The called function returns nothing, so the body supplies the empty success itself; the
  // diagnostic command below does the same.
  d.add("report_own_typable_focus", Mode::Inline,
        [](Window caller, bool typable) {
          context::report_own_typable_focus(caller, typable);
          return CommandResult<void>();
        },
        calling_window(), arg<bool>("typable"));
  d.add("ui_alt_key_diagnostic", Mode::Inline,
        [](Window caller, Json event, std::string phase, bool paired) {
          ui_alt_key_diagnostic(caller, event, phase, paired);
          return CommandResult<void>();
        },
        calling_window(), arg<Json>("event"), arg<std::string>("phase"), arg<bool>("paired"));

  // Takes both the session and the lease manager, as the answer is worked out from the two
  // together.
  d.add("ui_voice_capabilities", Mode::Task,
        [](std::shared_ptr<auth::SessionManager> session, std::shared_ptr<asr::lease::LeaseManager> manager) {
          return command_result(ui_voice_capabilities(*session, *manager));
        },
        state<auth::SessionManager>("auth"), state<asr::lease::LeaseManager>("manager"));

  // Both optional arguments may be left out by a page: an absent claim counts as false, while an
  // absent consume value is passed on as absent, so it stays distinct from the number zero.
  d.add("auth_state", Mode::Task,
        [](App app, Window caller, std::optional<bool> claim, std::optional<std::uint64_t> consume,
           std::shared_ptr<auth::SessionManager> session) -> CommandResult<Json> {
          std::function<Result<Json>()> onboarding_state;
          // The callback stays empty when no onboarding service is registered. Otherwise it holds
          // a shared pointer, which keeps the service alive for as long as the callback exists.
          if (auto service = app.state<onboarding::Onboarding>()) onboarding_state = [service] { return service->state(); };
          // Waits for the coroutine on this thread, which is allowed only because the command runs
          // in Task mode; on an inline command it would stall the dispatching thread. The main
          // window is recognised by its label.
          Json answer = rt::Runtime::current().block_on(auth::auth_state(
              *session, {.main_window = caller.label() == "main",
                         .claim_browser_login_entry = claim.value_or(false),
                         .consume_browser_login_entry = consume,
                         .onboarding_state = std::move(onboarding_state)}));
          // The session is asked again after auth_state has finished, so the windows follow the
          // sign-in state as it is now, including what the call itself changed. Only whether the
          // check succeeds matters; its error is dropped.
          sync_auth_windows(app, session->require_signed_in().has_value());
          return answer;
        },
        app_handle(), calling_window(), optional<bool>("claimBrowserLoginEntry"),
        optional<std::uint64_t>("consumeBrowserLoginEntry"), state<auth::SessionManager>("auth"));

  register_auth_commands(d);
  register_assistant_commands(d);
  register_onboarding_commands(d);
  register_notification_commands(d);
  register_audio_commands(d);
  register_keyboard_commands(d);
  register_delivery_commands(d);
  // The namespace is needed here and for settings_navigation: the bare name register_commands
  // would mean this very function and recurse.
  quit_coordination::register_commands(d);
  register_autostart_commands(d);
  native_ui::register_permission_commands(d);
  native_ui::register_native_ui_commands(d);
  settings_navigation::register_commands(d);
  register_transforms_commands(d);
  register_productivity_commands(d);
  register_voice_bar_commands(d);
  register_quick_dock_commands(d);
  register_diagnostics_commands(d);
  register_statistics_commands(d);
  register_history_commands(d);
  register_update_commands(d);
  register_dictionary_commands(d);
  register_dictionary_notice_commands(d);
}

}  // namespace parlino::app
