/*
 * Reports the desktop's platform facts to the pages and runs the permission steps for delivering
 * text. desktop_platform_status gathers its answer from the keyboard, audio, session and platform
 * modules at each call and keeps no copy. The same payload answers a status query and is broadcast
 * after a permission request, so other windows can catch up. The onboarding flag lives in the
 * history store, and each permission command checks the calling window's label before it does
 * anything else.
 */
#include "app/commands/delivery_commands.h"

#include <exception>
#include <memory>

#include "app/desktop_state.h"
#include "audio/mute.h"
#include "audio/permissions.h"
#include "auth/session_manager.h"
#include "delivery/paste.h"
#include "keyboard/engine.h"
#include "platform/accessibility_grant.h"
#include "platform/key_poster.h"

namespace parlino::app {

// Separates three cases: no value means the permission does not exist here and gives a null grant,
// while true and false both count as supported. Testing the optional itself matters, since a value
// of false must not fall into the first branch.
shell::Json desktop_permission_payload(std::optional<bool> trusted) {
  if (!trusted) return {{"supported", false}, {"authorized", nullptr}};
  return {{"supported", true}, {"authorized", *trusted}};
}

shell::Json desktop_platform_status(const shell::App& app) {
  // The reason is optional and becomes JSON null below when there is none.
  const auto [available, reason] = keyboard::KeyboardEngine::global_status();
  // Read once and used for both audio members, so that recovery_pending and recovery_reason cannot
  // contradict each other within one answer.
  const bool recovery_pending = audio::mute::recovery_state() == 3;
  nlohmann::json credential_storage = nullptr;
  // Stays null when no session manager is registered, so the status can also be read without one.
  if (auto account = app.state<auth::SessionManager>()) credential_storage = account->credential_storage_status();
  // Written in ascending key order, as a plain nlohmann::json keeps its members.
  return shell::Json(nlohmann::json{
      {"platform", "linux"},
      {"session", "native"},
      {"global_shortcuts", {{"available", available}, {"reason", reason ? nlohmann::json(*reason) : nlohmann::json(nullptr)}}},
      {"dom_shortcuts", true},
      {"shortcuts", keyboard::KeyboardEngine::configured_hotkeys()},
      {"microphone_authorization", std::string(audio::permissions::json_name(audio::permissions::status()))},
      {"permissions",
       {{"accessibility", desktop_permission_payload(platform::accessibility_grant()->trusted())},
        {"input_monitoring", desktop_permission_payload(std::nullopt)},
        {"event_posting", desktop_permission_payload(platform::key_poster()->trusted())}}},
      {"audio_suppression",
       {{"recovery_pending", recovery_pending},
        {"recovery_reason", recovery_pending ? nlohmann::json("restore_failed") : nlohmann::json(nullptr)}}},
      {"credential_storage", std::move(credential_storage)},
      {"updates", {{"mode", "website_macos_updater"}, {"manual_install_required", false}, {"store_managed", false}}}});
}

// The commands that only read or store a value run inline; the one that may wait for the user's
// decision is a task.
void register_delivery_commands(shell::Dispatcher& d) {
  using namespace shell;
  using Desktop = std::shared_ptr<DesktopState>;
  d.add("desktop_platform_status", Mode::Inline, [](App app) -> CommandResult<Json> { return desktop_platform_status(app); },
        app_handle());
  // The onboarding's permission step: done only when the stored flag is exactly "true".
  d.add("onboarding_permissions_state", Mode::Inline,
        [](Window caller, Desktop desktop) -> CommandResult<Json> {
          // Compared before the store is read, so another window learns nothing about the flag.
          if (caller.label() != "main") return std::unexpected(CommandError(std::string(kPermissionStepWindowNotAllowed)));
          // A failed read is an error of its own and is not reported as "not done".
          auto done = desktop->history.onboarding_permissions_done();
          if (!done) return std::unexpected(CommandError(done.error().message()));
          return Json{{"done", *done}};
        },
        calling_window(), state<DesktopState>("state"));
  d.add("onboarding_permissions_complete", Mode::Inline,
        [](Window caller, Desktop desktop) -> CommandResult<Json> {
          // The refusal carries the caller's label after a colon, so a window labelled "settings"
          // gets "permission_window_not_allowed:settings". The state query above answers with the
          // bare code.
          if (caller.label() != "main")
            return std::unexpected(CommandError(std::string(kPermissionStepWindowNotAllowed) + ":" + caller.label()));
          // The flag is stored before the shortcuts are retried, and a store failure returns here
          // without a retry. The retry's outcome is ignored, so it cannot turn a completed step
          // into an error.
          if (auto stored = desktop->history.set_onboarding_permissions_done(true); !stored)
            return std::unexpected(CommandError(std::string(kPermissionStepCompleteFailed) + stored.error().message()));
          (void)keyboard::KeyboardEngine::retry_global_without_prompt();
          return Json{{"done", true}};
        },
        calling_window(), state<DesktopState>("state"));
  // A task command: the permission request blocks, on the blocking pool.
  d.add("desktop_request_text_delivery_permission", Mode::Task,
        [](App app, Window caller) -> CommandResult<Json> {
          // Unlike the onboarding step, this request is also accepted from the settings window.
          if (caller.label() != "main" && caller.label() != "settings")
            return std::unexpected(CommandError(std::string(kPermissionWindowNotAllowed)));
          // A thrown request is only remembered at first, because the status must still be read
          // and sent out below before the command fails.
          bool requested = true;
          try {
            (void)delivery::request_posting_permission();
          } catch (const std::exception&) {
            requested = false;
          }
          // Read after the request, so that it shows the grant as it stands now. It is emitted on
          // failure as well as on success.
          auto status = desktop_platform_status(app);
          (void)app.emit(kPlatformStatusEvent, status);
          if (!requested) return std::unexpected(CommandError(std::string(kPermissionRequestFailed)));
          return status;
        },
        app_handle(), calling_window());
}

}  // namespace parlino::app
