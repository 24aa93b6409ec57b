/*
 * Builds the JSON account state that callers receive, by asking the service who is signed in and
 * reconciling the answer with the locally saved session. The account revision read at the start
 * travels with the result, so an answer that spans an account change is reported as signed out
 * instead of being credited to the new account. Both recheck functions run the same check but drop
 * its JSON, because its useful effect there is the shared verified flag. The state request puts a
 * pending browser sign-in ahead of that check and adds onboarding progress afterwards.
 */
#include "auth/auth_state.h"

#include "auth/auth_error.h"
#include "auth/session_state.h"
#include "core/log.h"
#include "core/runtime.h"
#include "failure/voice_failure.h"

namespace parlino::auth {

namespace {

using failure::VoiceFailure;

nlohmann::json signed_out(const SessionManager& session) {
  return nlohmann::json{{"authenticated", false},
                        {"device_id", session.device_id()},
                        {"local_session_available", false},
                        {"user", nullptr}};
}

nlohmann::json binding_key(const std::optional<SessionBinding>& binding) {
  return binding ? nlohmann::json(binding->account_key) : nlohmann::json(nullptr);
}

}  // namespace

rt::Task<AuthStateSnapshot> state_snapshot(SessionManager session) {
  const auto& state = session.state();
  if (!session.ensure_native_session_storage())
    co_return AuthStateSnapshot{session.credential_unavailable_state(), session.account_revision()};
  const std::uint64_t start = session.account_revision();
  const auto saved = session.saved_refresh_token();
  // Read before the request, so the failure branch reports an error text only if a token was saved
  // beforehand. A failed read counts as no token.
  const bool had_token = saved && saved->has_value();

  // No revision is pinned here, so the call binds to the one current when it starts; the
  // comparison with the starting revision below catches a change in between.
  auto me = co_await state->request_layer()->request(AuthorizedCall{kGet, "/v1/me"}.within(kMeTimeout));

  // Taken only after the reply, so the session lock is not held during network traffic. Storage is
  // therefore checked again under it.
  auto hold = co_await state->session_lock.lock();
  if (!session.ensure_native_session_storage())
    co_return AuthStateSnapshot{session.credential_unavailable_state(), start};

  if (me) {
    if (session.account_revision() != start) co_return AuthStateSnapshot{signed_out(session), start};
    std::optional<AccessToken> access;
    {
      auto read = co_await state->access_lock.read();
      access = state->access;
    }
    // A successful reply without a cached access token still counts as signed out.
    if (!access) co_return AuthStateSnapshot{signed_out(session), start};
    session.set_session_verified(true);
    const auto binding = session.local_session_binding();
    co_return AuthStateSnapshot{nlohmann::json{{"account_key", binding_key(binding)},
                                               {"authenticated", true},
                                               {"credential_storage", session.credential_storage_status()},
                                               {"device_id", session.device_id()},
                                               {"local_session_available", binding.has_value()},
                                               {"user", std::move(*me)}},
                                start};
  }

  const Error& error = me.error();
  const std::uint64_t now = session.account_revision();
  const auto* ended = error.find<ConfirmedSessionEnd>();
  // A moved revision normally discards the failure. The exception is a confirmed session end
  // carrying the current revision: with start 4 and now 6, an end marked 6 is reported in full
  // under revision 6, while other errors give signed out under 4.
  if (!(ended && ended->revision == now) && now != start) co_return AuthStateSnapshot{signed_out(session), start};
  const auto kind = failure::from_error(error, VoiceFailure::Unknown);
  // Other kinds of failure, such as an unreachable service, leave the verified flag as it was.
  if (kind == VoiceFailure::SignInRequired && session.account_revision() == start) session.set_session_verified(false);
  const auto binding = session.local_session_binding();
  // A local binding means offline even when sign-in is required. Without one, required sign-in
  // gives false, and other failures depend on whether a session is saved.
  const bool offline = binding ? true : kind == VoiceFailure::SignInRequired ? false : session.has_saved_session();
  co_return AuthStateSnapshot{
      nlohmann::json{{"account_key", binding_key(binding)},
                     {"authenticated", false},
                     {"credential_storage", session.credential_storage_status()},
                     {"device_id", session.device_id()},
                     {"error", had_token ? nlohmann::json(session_error_message(error)) : nlohmann::json(nullptr)},
                     {"local_session_available", binding.has_value()},
                     {"offline", offline},
                     {"user", nullptr}},
      now};
}

namespace {

// The refresh of this account revision may run at once.
void end_refresh_backoff(const SessionManager& session) {
  const auto& state = session.state();
  std::unique_lock lock(state->retry_mutex);
  // A retry entry belonging to another revision keeps its waiting time.
  if (state->refresh_retry && state->refresh_retry->account_revision == session.account_revision())
    state->refresh_retry->not_before = rt::Clock::now();
}

}  // namespace

void recheck_unreachable_session(SessionManager session) {
  const auto& state = session.state();
  if (state->session_verified.load() || !session.has_saved_session() || !rt::Runtime::try_current()) return;
  end_refresh_backoff(session);
  // The exchange lets one caller through while a check runs. The backoff is ended before this, so
  // it is lifted even for callers that return here.
  if (state->recheck_running.exchange(true)) return;
  log::info(kSessionTarget, "unconfirmed session checked again at once", {{"operation", "session_recheck"}});
  // The session is a parameter, not a capture: the coroutine outlives this lambda object, and
  // captures would dangle.
  auto check = [](SessionManager session) -> rt::Task<void> {
    (void)co_await state_snapshot(session);
    session.state()->recheck_running.store(false);
  };
  (void)rt::spawn(check(std::move(session)));
}

rt::Task<bool> confirm_unreachable_session(SessionManager session, rt::Clock::duration bound) {
  const auto state = session.state();
  if (state->session_verified.load()) co_return true;
  if (!session.has_saved_session()) co_return false;
  end_refresh_backoff(session);
  log::info(kSessionTarget, "unconfirmed session checked again for a press", {{"operation", "session_recheck"}});
  (void)co_await rt::timeout(bound, state_snapshot(session));
  // The flag decides, not the timeout result, so a check that runs out of time yields false unless
  // the session was verified meanwhile.
  co_return state->session_verified.load();
}

rt::Task<nlohmann::json> auth_state(SessionManager session, AuthStateRequest request) {
  if (request.main_window && request.consume_browser_login_entry)
    co_await session.consume_browser_login_entry(*request.consume_browser_login_entry);
  const bool claim = request.main_window && request.claim_browser_login_entry;

  std::optional<AuthStateSnapshot> snapshot;
  if (claim) {
    // A pending entry skips the network check. It must hold a numeric account_revision.
    if (auto entry = co_await session.browser_login_entry_snapshot())
      snapshot = AuthStateSnapshot{*entry, (*entry)["account_revision"].get<std::uint64_t>()};
  }
  if (!snapshot) {
    snapshot = co_await state_snapshot(session);
    // A browser sign-in that finished meanwhile wins.
    if (claim) {
      if (auto entry = co_await session.browser_login_entry_snapshot())
        snapshot = AuthStateSnapshot{*entry, (*entry)["account_revision"].get<std::uint64_t>()};
    }
  }

  if (request.onboarding_state && snapshot->value.is_object()) {
    const auto& v = snapshot->value;
    auto authenticated = v.find("authenticated");
    auto new_user = v.find("new_user");
    // Onboarding is loaded for signed-in users unless new_user is true; a missing new_user counts
    // as not new.
    if (authenticated != v.end() && *authenticated == true && (new_user == v.end() || *new_user != true)) {
      // Runs on a blocking thread. Failure is only logged, and the state goes out without the
      // onboarding key.
      Result<nlohmann::json> onboarding = co_await rt::spawn_blocking(request.onboarding_state);
      if (onboarding)
        snapshot->value["onboarding"] = std::move(*onboarding);
      else
        log::warn(kSessionTarget, "could not restore onboarding progress", {{"error_type", onboarding.error().message()}});
    }
  }

  nlohmann::json value = AuthStateSnapshot::into_current(std::move(*snapshot), session);
  if (value.is_object()) {
    auto it = value.find("new_user");
    // The entry may have gone during the awaits above, so the new_user mark is kept only while one
    // still exists.
    if (it != value.end() && *it == true && !session.has_browser_login_entry()) value.erase(it);
  }
  // Checked last because storage can become unavailable during any wait; this state then replaces
  // everything gathered.
  if (!session.ensure_native_session_storage()) value = session.credential_unavailable_state();
  co_return value;
}

}  // namespace parlino::auth
