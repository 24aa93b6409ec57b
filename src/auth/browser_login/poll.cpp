// The poll road of a browser sign-in: every 2 s one question to the service while the attempt is
// current, nobody is signed in (checked before each question, under the sign-in lock) and its record lives.
#include "auth/auth_error.h"
#include "net/backend_error.h"
#include "auth/browser_login/browser_login.h"
#include "auth/session_state.h"
#include "core/runtime.h"
#include "net/http.h"

namespace parlino::auth::browser_login {

namespace {

constexpr std::string_view kPollPath = "/v1/auth/desktop-login/poll";

PollOutcome stood_down() { return PollOutcome{PollOutcome::Kind::StoodDown, std::nullopt, std::nullopt}; }
PollOutcome failed(Error error) { return PollOutcome{PollOutcome::Kind::Failed, std::nullopt, std::move(error)}; }
PollOutcome ended(std::string_view id) {
  return PollOutcome{PollOutcome::Kind::Ended, locale::LocalizedMessage(std::string(id)), std::nullopt};
}

// The message of a failure as the pages see it: its id and values.
locale::LocalizedMessage page_message(const Error& error) {
  return auth_error_message(error, "native.auth.loginFailed").message;
}

}  // namespace

Result<PollAnswer> parse_poll_response(const nlohmann::json& answer) {
  const auto status = answer.is_object() ? answer.find("status") : answer.end();
  if (answer.is_object() && status != answer.end() && status->is_string()) {
    const std::string word = status->get<std::string>();
    if (word == "pending") return PollAnswer{PollAnswer::Kind::Pending, std::nullopt};
    for (std::string_view end : {"expired", "invalid", "denied", "rejected", "canceled", "cancelled"})
      if (word == end) return PollAnswer{PollAnswer::Kind::Ended, std::nullopt};
    if (word != "approved") return fail(message_error("native.auth.unknownLoginState"));
  }
  auto tokens = decode_tokens(answer);
  if (!tokens) return fail(std::move(tokens.error()));
  return PollAnswer{PollAnswer::Kind::Approved, std::move(*tokens)};
}

bool is_transient_poll_error(const Error& error) {
  for (const auto& link : error.links()) {
    if (const auto* http = link.get<net::HttpError>())
      return http->timeout || http->kind == net::HttpError::Kind::Connect || http->kind == net::HttpError::Kind::Request;
  }
  const auto* backend = error.find<net::BackendHttpError>();
  return backend && (backend->status == 429 || (backend->status >= 500 && backend->status <= 599));
}

rt::Task<PollOutcome> poll_browser_login_once(SessionManager session, std::uint64_t generation) {
  const auto& state = session.state();
  auto signing_in = co_await state->sign_in_lock.lock();
  if (state->browser_login_generation.load() != generation) co_return stood_down();
  // A password or code sign-in made since the poll began is never replaced by a browser approval.
  if (session.require_signed_in()) co_return stood_down();
  auto stored = load_pending_browser_login(session);
  if (!stored) co_return failed(std::move(stored.error()));
  if (!*stored || (*stored)->generation != generation) co_return stood_down();
  const PendingLogin login = std::move(**stored);
  if (login.expires_at <= state->now()) co_return ended("native.auth.restartExpiredBrowserLogin");
  if (auto ready = session.preflight_credential_storage(); !ready) co_return failed(std::move(ready.error()));
  const std::uint64_t revision = session.account_revision();
  nlohmann::json body{{"code_verifier", login.verifier}, {"request_id", login.request_id}, {"state", login.state}};
  auto answer = co_await state->request_layer()->request_json_with_timeout(kPost, std::string(kPollPath),
                                                                           std::move(body), std::nullopt, kRedeemTimeout);
  if (!answer) co_return failed(std::move(answer.error()));
  auto parsed = parse_poll_response(*answer);
  if (!parsed) co_return failed(std::move(parsed.error()));
  if (parsed->kind == PollAnswer::Kind::Pending) co_return PollOutcome{};
  if (parsed->kind == PollAnswer::Kind::Ended) co_return ended("native.auth.browserLoginEnded");
  if (state->browser_login_generation.load() != generation) {
    log::warn(kTarget, "late browser login poll result discarded",
              {{"operation", "browser_login"},
               {"request_id", login.request_id},
               {"outcome", "discarded"},
               {"reason", "login_replaced"}});
    co_return stood_down();
  }
  auto installed = co_await install_browser_login_tokens(session, std::move(*parsed->tokens), login, generation, revision);
  if (!installed) co_return failed(std::move(installed.error()));
  log::info(kTarget, "browser login callback", {{"stage", "completed"}, {"transport", "poll"}});
  co_return PollOutcome{PollOutcome::Kind::Completed, std::nullopt, std::nullopt};
}

rt::Task<void> run_browser_login_poll(shell::App app, SessionManager session, std::uint64_t generation) {
  const auto& state = session.state();
  if (state->browser_login_generation.load() != generation || session.require_signed_in()) co_return;
  if (auto stored = load_pending_browser_login(session); stored && *stored && (*stored)->expires_at <= state->now()) {
    locale::LocalizedMessage expired("native.auth.restartExpiredBrowserLogin");
    co_await emit_browser_login_error_if_current(app, session, generation, std::move(expired));
    co_return;
  }
  while (true) {
    co_await rt::sleep(kPollInterval);
    PollOutcome outcome = co_await poll_browser_login_once(session, generation);
    if (outcome.kind == PollOutcome::Kind::Completed) {
      co_await emit_browser_login_completed_if_current(app, session, generation);
      co_return;
    }
    if (state->browser_login_generation.load() != generation) co_return;
    switch (outcome.kind) {
      case PollOutcome::Kind::Pending: continue;
      case PollOutcome::Kind::StoodDown: co_return;
      case PollOutcome::Kind::Ended: {
        locale::LocalizedMessage ended = std::move(*outcome.ended);
        co_await emit_browser_login_error_if_current(app, session, generation, std::move(ended));
        co_return;
      }
      case PollOutcome::Kind::Failed: {
        if (is_transient_poll_error(*outcome.error)) {
          log::debug(kTarget, "browser login poll temporarily unavailable");
          continue;
        }
        locale::LocalizedMessage reported = page_message(*outcome.error);
        co_await emit_browser_login_error_if_current(app, session, generation, std::move(reported));
        co_return;
      }
      case PollOutcome::Kind::Completed: co_return;
    }
  }
}

namespace {
void spawn_poll_unless_signed_in(const shell::App& app, SessionManager session, std::uint64_t generation) {
  if (session.require_signed_in()) return;
  (void)rt::spawn(run_browser_login_poll(app, std::move(session), generation));
}
}  // namespace

void spawn_browser_login_poll(const shell::App& app, SessionManager session, std::uint64_t generation) {
  if (session.browser_login_generation() != generation) return;
  auto stored = load_pending_browser_login(session);
  if (!stored || !*stored) return;
  spawn_poll_unless_signed_in(app, std::move(session), generation);
}

void resume_browser_login_poll(const shell::App& app) {
  auto registered = app.state<SessionManager>();
  if (!registered) return;
  SessionManager session = *registered;
  // One read of the stored login: the one the start-up made with the account's items, beside the
  // store's opening, else a read of its own on the set-up's path.
  auto stored = load_pending_browser_login(session, session.take_startup_browser_login());
  if (!stored || !*stored) return;
  std::uint64_t unset = 0;
  session.state()->browser_login_generation.compare_exchange_strong(unset, (*stored)->generation);
  const std::uint64_t generation = session.browser_login_generation();
  spawn_poll_unless_signed_in(app, std::move(session), generation);
}

}  // namespace parlino::auth::browser_login
