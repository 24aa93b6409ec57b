/*
 * Registers the account commands: signing in directly or through the browser, signing out,
 * credential storage, account information, the account website and passwords. Each handler blocks
 * its task worker on an auth operation, or calls it directly, and turns the Result into a page
 * answer, with refuse as the common exit for errors. Handlers that change the account also emit
 * the account-change event through account_changed. Its transition flag tells listeners whether
 * the change is still under way, so the order of these events matters. The two commands that start
 * or resume a browser sign-in share opened for launching, announcing and polling.
 */
#include "app/commands/auth_commands.h"

#include "app/account_tasks.h"
#include "app/windows/auth_windows.h"
#include "auth/account_web.h"
#include "net/backend_error.h"
#include "auth/browser_login/browser_login.h"
#include "auth/external_url.h"
#include "auth/login.h"
#include "auth/password.h"
#include "auth/session_state.h"
#include "auth/sign_out.h"
#include "core/runtime.h"

namespace parlino::app {
namespace {

using shell::CommandError;
using shell::CommandResult;
using shell::Json;
using Session = std::shared_ptr<auth::SessionManager>;

constexpr std::string_view kActionFailed = "native.auth.actionFailed";
constexpr std::string_view kLoginFailed = "native.auth.loginFailed";

// The error alone converts to a CommandResult of any value type, so handlers returning JSON and
// bool can share both overloads.
std::unexpected<CommandError> refuse(locale::UiError error) { return std::unexpected(CommandError(std::move(error))); }
std::unexpected<CommandError> refuse(std::string_view id) {
  return refuse(locale::UiError{locale::LocalizedMessage(std::string(id)), std::nullopt, std::nullopt, std::nullopt});
}

// Commands that open the browser or change a pending browser sign-in answer only these windows.
bool account_window(const shell::Window& caller) { return caller.label() == "main" || caller.label() == "settings"; }

// 401 becomes sessionExpired alone; anything else auth_error_message with actionFailed.
locale::UiError session_action_error(const Error& error) {
  // The error is searched for a backend HTTP error, so a 401 is told apart by its status and not
  // by its text. A 403, or a failure without any HTTP status, takes the general path below.
  if (const auto* backend = error.find<net::BackendHttpError>(); backend && backend->status == 401)
    return locale::UiError{locale::LocalizedMessage("native.auth.sessionExpired"), std::nullopt, std::nullopt,
                           std::nullopt};
  return auth::auth_error_message(error, kActionFailed);
}

// Deduces the value type from the task and holds the calling thread until it finishes. The
// commands using it are registered as tasks so that this wait stays off the shell's thread.
template <class T>
Result<T> block_on(rt::Task<Result<T>> task) {
  return rt::Runtime::current().block_on(std::move(task));
}

// With transition true, the recovery of interrupted recordings ignores the event; with false it
// may run for the signed-in account. An operation that announces true must therefore be followed
// by false.
void account_changed(const shell::App& app, bool transition) {
  (void)app.emit(kAccountChangeEvent, Json{{"transition", transition}});
}

// After a direct sign-in: the pages hear of the change.
CommandResult<Json> signed_in(const shell::App& app, Json result) {
  account_changed(app, false);
  return result;
}

// The page's answer to a started or reopened browser sign-in; the pending event and the poll
// follow while the attempt is still current.
CommandResult<Json> opened(const shell::App& app, const auth::SessionManager& session,
                           const auth::browser_login::Started& started, bool reused) {
  // A failed launch ends here, before any pending event is sent or poll started.
  if (!auth::open_external_url(started.url)) return refuse(auth::kBrowserOpenFailedId);
  const std::string expires_at = auth::browser_login::record_time(started.expires_at);
  // Another attempt or a cancellation may have moved the generation while the browser was opening.
  // If this attempt has number 7 and the session is already at 8, neither event nor poll follows,
  // so the outdated attempt can't overwrite the newer one's status. The page still gets its
  // answer, since the browser did open.
  if (session.browser_login_generation() == started.generation) {
    Json pending{{"status", "pending"}};
    // Only a reopened attempt puts its expiry into the event; the command's answer below carries
    // it in both cases.
    if (reused) pending["expires_at"] = expires_at;
    (void)app.emit(auth::browser_login::kStatusEvent, pending);
    // Started after the pending event, so the pages hear of the waiting state before this poll can
    // report anything.
    auth::browser_login::spawn_browser_login_poll(app, session, started.generation);
  }
  return Json{{"opened", true}, {"expires_at", expires_at}, {"reused", reused}};
}

}  // namespace

void register_auth_commands(shell::Dispatcher& d) {
  using namespace shell;
  using auth::SessionManager;

  // ---- direct sign-in ----
  d.add("auth_password_login", Mode::Task,
        [](App app, Session s, std::string email, std::string password) -> CommandResult<Json> {
          // The credentials are moved into the task, which block_on runs to its end before the
          // handler goes on.
          auto result = block_on(auth::login_password(*s, std::move(email), std::move(password)));
          // Password sign-in has its own error mapping, separate from the one used for codes. A
          // refusal leaves before signed_in, so no account change is announced.
          if (!result) return refuse(auth::password_login_error_message(result.error()));
          return signed_in(app, std::move(*result));
        },
        app_handle(), state<SessionManager>("state"), arg<std::string>("email"), arg<std::string>("password"));
  d.add("auth_request_code", Mode::Task,
        [](Session s, std::string email, std::optional<std::string>) -> CommandResult<Json> {
          // Requesting a code signs nobody in, so no account change is announced; that happens in
          // auth_verify_code once the code is accepted.
          auto answer = block_on(auth::request_code(*s, std::move(email)));
          if (!answer) return refuse(auth::auth_error_message(answer.error(), kActionFailed));
          return std::move(*answer);
        },
        state<SessionManager>("state"), arg<std::string>("email"), optional<std::string>("invitationCode"));
  d.add("auth_verify_code", Mode::Task,
        [](App app, Session s, std::string challenge_id, std::string code) -> CommandResult<Json> {
          // The challenge id ties the typed code to an earlier request. As with the password, the
          // event follows only on success.
          auto result = block_on(auth::verify_code(*s, std::move(challenge_id), std::move(code)));
          if (!result) return refuse(auth::login_error_message(result.error()));
          return signed_in(app, std::move(*result));
        },
        app_handle(), state<SessionManager>("state"), arg<std::string>("challengeId"), arg<std::string>("code"));

  // ---- browser sign-in ----
  d.add("auth_open_browser_login", Mode::Task,
        [](App app, Window caller, Session s, std::optional<std::string> provider) -> CommandResult<Json> {
          // Checked before the attempt begins, so a call from another window leaves any pending
          // sign-in untouched.
          if (!account_window(caller)) return refuse("native.auth.mainWindowSignIn");
          // An absent provider is passed on as an empty optional. The returned attempt holds the
          // address, expiry and generation that opened needs.
          auto started = block_on(auth::browser_login::begin_browser_login(*s, std::move(provider)));
          if (!started) return refuse(auth::auth_error_message(started.error(), kLoginFailed));
          return opened(app, *s, *started, false);
        },
        app_handle(), calling_window(), state<SessionManager>("state"), optional<std::string>("provider"));
  d.add("auth_reopen_browser_login", Mode::Task,
        [](App app, Window caller, Session s) -> CommandResult<Json> {
          if (!account_window(caller)) return refuse("native.auth.mainWindowSignIn");
          // Takes no provider, because it resumes the attempt the session already has. The true
          // flag passed to opened marks the answer as reused.
          auto started = block_on(auth::browser_login::reopen_browser_login(*s));
          if (!started) return refuse(auth::auth_error_message(started.error(), kLoginFailed));
          return opened(app, *s, *started, true);
        },
        app_handle(), calling_window(), state<SessionManager>("state"));
  d.add("auth_cancel_browser_login", Mode::Task,
        [](Window caller, Session s) -> CommandResult<Json> {
          if (!account_window(caller)) return refuse("native.auth.mainWindowAction");
          // Blocks until the cancellation has finished, so the page's null answer means it is
          // complete and not merely requested.
          auto cancelled = block_on(auth::browser_login::cancel_browser_login(*s));
          if (!cancelled) return refuse(auth::auth_error_message(cancelled.error(), kLoginFailed));
          return Json(nullptr);
        },
        calling_window(), state<SessionManager>("state"));

  // ---- credential storage ----
  d.add("auth_retry_credential_storage", Mode::Task,
        [](Session s) -> CommandResult<Json> {
          // Failing to retry is an error, while a completed retry returns the resulting status as
          // JSON, which the page has to read to learn the outcome.
          auto status = block_on(s->retry_credential_storage());
          if (!status) return refuse(locale::UiError::from_error(status.error(), auth::kCredentialUnavailableId));
          return Json(nlohmann::ordered_json(*status));
        },
        state<SessionManager>("state"));

  // ---- sign-out ----
  d.add("auth_logout", Mode::Task,
        [](App app, Session s) -> CommandResult<bool> {
          // The windows are switched to the signed-out state before the sign-out itself starts, so
          // they don't wait for the operation to finish.
          sync_auth_windows(app, false);
          // Opens the transition, which keeps the recording recovery from acting on the account
          // while it is being signed out.
          account_changed(app, true);
          auto done = block_on(auth::logout(*s));
          // Sent before the result is checked, so the transition is closed after a failed sign-out
          // too. Returning on the error first would leave listeners in the middle of a change.
          account_changed(app, false);
          if (!done) return refuse(auth::auth_error_message(done.error(), kActionFailed));
          return true;
        },
        app_handle(), state<SessionManager>("state"));
  d.add("auth_logout_all", Mode::Task,
        [](App app, Session s) -> CommandResult<bool> {
          sync_auth_windows(app, false);
          account_changed(app, true);
          // The revision is read when the call is made and passed along, tying the request to the
          // account that is current at that moment. The surrounding events follow the same order
          // as in auth_logout.
          auto done = block_on(auth::logout_all(*s, s->account_revision()));
          account_changed(app, false);
          // Unlike the single sign-out, a 401 is reported here as an expired session.
          if (!done) return refuse(session_action_error(done.error()));
          return true;
        },
        app_handle(), state<SessionManager>("state"));

  // ---- account information ----
  d.add("auth_security", Mode::Task,
        [](Session s) -> CommandResult<Json> {
          // Goes through the session's request layer as an authorized call, and the backend's JSON
          // is handed to the page unchanged.
          auto answer = block_on(s->state()->request_layer()->request(auth::AuthorizedCall{auth::kGet, "/v1/auth/security"}));
          if (!answer) return refuse(session_action_error(answer.error()));
          return std::move(*answer);
        },
        state<SessionManager>("state"));
  d.add("auth_devices", Mode::Task,
        [](Session s) -> CommandResult<Json> {
          // A 401 gets no special treatment here; every failure goes through the general auth
          // mapping.
          auto answer = block_on(s->state()->request_layer()->request(auth::AuthorizedCall{auth::kGet, "/v1/devices"}));
          if (!answer) return refuse(auth::auth_error_message(answer.error(), kActionFailed));
          return std::move(*answer);
        },
        state<SessionManager>("state"));
  d.add("auth_revoke_device", Mode::Task,
        [](Session s, std::string device_id) -> CommandResult<Json> {
          // The id comes from the page and has to become part of a request path. An id that
          // device_path doesn't accept is refused here, before a request is made.
          auto path = auth::device_path(device_id);
          if (!path) return refuse(kActionFailed);
          auto answer = block_on(s->state()->request_layer()->request(auth::AuthorizedCall{auth::kDelete, std::move(*path)}));
          if (!answer) return refuse(auth::auth_error_message(answer.error(), kActionFailed));
          return std::move(*answer);
        },
        state<SessionManager>("state"), arg<std::string>("deviceId"));

  // ---- the account website ----
  d.add("account_open_web", Mode::Task,
        [](Window caller, Session s, std::string destination) -> CommandResult<Json> {
          if (!account_window(caller)) return refuse("native.auth.accountMainWindowOnly");
          // The answer tells the page whether single sign-on was used, so opening the website
          // without it still counts as success.
          auto single_sign_on = block_on(auth::account_open_web(*s, std::move(destination)));
          if (!single_sign_on) return refuse(locale::UiError::from_error(single_sign_on.error(), kActionFailed));
          return Json{{"single_sign_on", *single_sign_on}};
        },
        calling_window(), state<SessionManager>("state"), arg<std::string>("destination"));
  // Registers two commands that differ only in name and provider. Each handler captures its own
  // copy of the view, which stays valid after the loop because it points at a string literal.
  for (std::string_view provider : {"google", "apple"}) {
    d.add(provider == "google" ? "auth_open_google_identity_link" : "auth_open_apple_identity_link", Mode::Task,
          [provider](Session s) -> CommandResult<Json> {
            // A plain call rather than a task, so there is nothing to block on.
            auto opened = auth::open_identity_link(*s, provider);
            if (!opened) return refuse(auth::auth_error_message(opened.error(), kActionFailed));
            return std::move(*opened);
          },
          state<SessionManager>("state"));
  }

  // ---- password recovery and change ----
  d.add("auth_password_recovery_request", Mode::Task,
        [](Session s, std::string email) -> CommandResult<Json> {
          // First of two steps: the page later passes a challenge id, the code and the new
          // password to the confirm command.
          auto answer = block_on(auth::request_password_recovery(*s, std::move(email)));
          if (!answer) return refuse(session_action_error(answer.error()));
          return std::move(*answer);
        },
        state<SessionManager>("state"), arg<std::string>("email"));
  d.add("auth_password_recovery_confirm", Mode::Task,
        [](Session s, std::string challenge_id, std::string code, std::string password) -> CommandResult<Json> {
          // Recovery announces no account change, in contrast to the password change for a
          // signed-in account further down.
          auto answer = block_on(auth::confirm_password_recovery(*s, std::move(challenge_id), std::move(code), std::move(password)));
          if (!answer) return refuse(session_action_error(answer.error()));
          return std::move(*answer);
        },
        state<SessionManager>("state"), arg<std::string>("challengeId"), arg<std::string>("code"),
        arg<std::string>("newPassword"));
  d.add("auth_password_change_request", Mode::Task,
        [](Session s) -> CommandResult<Json> {
          // Needs no email from the page, since the session identifies the account.
          auto answer = block_on(auth::request_password_change(*s));
          if (!answer) return refuse(session_action_error(answer.error()));
          return std::move(*answer);
        },
        state<SessionManager>("state"));
  d.add("auth_password_change_confirm", Mode::Task,
        [](App app, Session s, std::string challenge_id, std::string code, std::string password) -> CommandResult<Json> {
          auto answer = block_on(auth::confirm_password_change(*s, std::move(challenge_id), std::move(code), std::move(password)));
          if (!answer) return refuse(session_action_error(answer.error()));
          // The change is already complete, so both events are sent back to back: the first marks
          // a transition and the second ends it, which lets listeners treat this like any other
          // account change. A refused confirmation has returned above and emits neither.
          account_changed(app, true);
          account_changed(app, false);
          return std::move(*answer);
        },
        app_handle(), state<SessionManager>("state"), arg<std::string>("challengeId"), arg<std::string>("code"),
        arg<std::string>("newPassword"));
}

}  // namespace parlino::app
