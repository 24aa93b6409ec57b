// Refresh: one rotation of the refresh token, and the procedure around it with its back-off.
#include <mutex>

#include <nlohmann/json.hpp>

#include "auth/response.h"
#include "auth/session_binding.h"
#include "auth/session_state.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "failure/voice_failure.h"
#include "platform/secret_store.h"

namespace parlino::auth {

namespace {

using failure::VoiceFailure;

constexpr std::string_view kRefreshPath = "/v1/auth/refresh";
constexpr std::string_view kRefreshOperation = "voice_auth_refresh";
constexpr auto kRefreshDiagnosticTimeout = std::chrono::seconds(15);
constexpr int kMaxRotations = 2;

constexpr std::string_view kRefreshFinished = "session refresh finished";
constexpr std::string_view kReplayRevoked = "server revoked the session after a refresh token replay";
constexpr std::string_view kSessionCleared = "local session cleared after the server rejected it";
constexpr std::string_view kRefreshRequestFailed = "session refresh request failed";
constexpr std::string_view kRefreshTaskStopped = "session refresh task stopped: ";

constexpr std::string_view kNone = "none";
constexpr std::string_view kReplayCode = "refresh_replay_detected";

// Codes that end the session when answered with 401 or 403 for the current refresh token.
bool is_session_ending(std::string_view code) {
  return code == "device_revoked" || code == "session_expired" || code == "session_revoked" ||
         code == "account_disabled" || code == "invalid_credentials" || code == kReplayCode;
}

// Holds views, not copies, so whatever they point to must outlive the logging call. A status of 0
// stands for a request that got no answer.
struct Outcome {
  std::string_view outcome;
  std::string_view reason;
  std::uint16_t status;
  std::string_view code;
};

void log_refresh_outcome(const Outcome& o, rt::Clock::time_point started, std::string_view diagnostic_id) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - started).count();
  log::emit(o.outcome == "ok" ? log::Level::Info : log::Level::Warn, kSessionTarget, std::string(kRefreshFinished),
            {{"operation", "auth_refresh"},
             {"outcome", o.outcome},
             {"reason", o.reason},
             {"http_status", o.status},
             {"code", o.code},
             {"elapsed_ms", static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0))},
             {"diagnostic_id", diagnostic_id}});
}

// `refresh_attempt` is dereferenced unchecked: the binding must come from `prepare_rotation`,
// which fills it in before handing the binding out.
std::string refresh_body(const SessionBinding& binding) {
  nlohmann::ordered_json body;
  body["refresh_token"] = binding.refresh_token;
  body["device_id"] = binding.device_id;
  body["attempt_id"] = *binding.refresh_attempt;
  return body.dump();
}

// The refresh token in force now: the saved binding's, else the legacy item's.
std::optional<std::string> current_refresh_token(const SessionManager& session) {
  // A binding that can't be read counts as absent here. If neither place yields a token the result
  // is none, which never equals the token sent, so `rejected` discards the answer instead of
  // clearing the session.
  if (auto binding = session.saved_session(); binding && *binding) return (*binding)->refresh_token;
  const auto& state = *session.state();
  auto legacy = load_legacy_refresh_token(*state.store, state.service);
  if (!legacy) return std::nullopt;
  return *legacy;
}

// The revision is read under the session lock together with the binding. If it differs once the
// answer is in, the answer belongs to an account state that is gone.
struct Prepared {
  SessionBinding binding;
  std::uint64_t revision = 0;
};

// The current binding, as `saved_session` gives it, and the legacy token, which counts only without
// one: the two items are read in one round trip.
struct SavedRefresh {
  Result<std::optional<SessionBinding>> binding;
  Result<std::optional<std::string>> legacy = std::optional<std::string>();
};

SavedRefresh read_saved_refresh(const SessionManager& session) {
  if (session.pending_session()) return {session.saved_session()};
  if (auto storage = session.ensure_native_session_storage(); !storage) return {std::unexpected(std::move(storage).error())};
  const auto& state = *session.state();
  constexpr std::string_view kItems[] = {kSessionItem, kLegacyRefreshTokenItem};
  auto items = platform::get_secrets(*state.store, state.service, kItems);
  if (!items) return {session.credential_result(Result<std::optional<SessionBinding>>(std::unexpected(items.error())))};
  // An absent item is a success holding none, which sends the caller on to the legacy token; a
  // failed read or decode stays an error and stops the rotation.
  auto binding = [&]() -> Result<std::optional<SessionBinding>> {
    std::optional<std::string> stored = PARLINO_TRY(std::move((*items)[0]));
    if (!stored) return std::optional<SessionBinding>();
    return std::optional<SessionBinding>(PARLINO_TRY(decode_session_binding(*stored)));
  };
  SavedRefresh saved{session.credential_result(binding())};
  saved.legacy = std::move((*items)[1]);
  // An empty legacy token becomes none, so without a binding it ends in `SignInRequired` and not
  // in a request with an empty token.
  if (saved.legacy && *saved.legacy && (*saved.legacy)->empty()) saved.legacy->reset();
  return saved;
}

// Steps under the session lock before the request: either a token that is already good, or the
// binding to send (with its attempt id stored).
rt::Task<Result<std::variant<std::string, Prepared>>> prepare_rotation(const SessionManager& session) {
  using Ready = std::variant<std::string, Prepared>;
  auto& state = *session.state();
  auto hold = co_await state.session_lock.lock();
  // The result is kept, not acted on at once: if the cached token is usable, a failed save doesn't
  // matter to this caller. Only the later check lets it stop the rotation, so that no refresh
  // token is sent while a pending session is still unsaved.
  auto persisted = co_await session.persist_pending_session();
  if (auto storage = session.ensure_native_session_storage(); !storage) co_return fail(std::move(storage.error()));
  auto cached = co_await session.cached_access();
  // Another call may have installed a token while this one waited for the lock. With the 30 second
  // margin, a token with 31 seconds left is returned and one with exactly 30 is not.
  if (state.usable(cached)) co_return Ready(std::move(cached->token));
  if (!persisted) co_return fail(std::move(persisted.error()));
  if (auto preflight = session.preflight_credential_storage(); !preflight) co_return fail(std::move(preflight.error()));

  auto saved = read_saved_refresh(session);
  if (!saved.binding) co_return fail(std::move(saved.binding.error()));
  SessionBinding binding;
  if (*saved.binding) {
    binding = std::move(**saved.binding);
  } else {
    auto legacy = session.credential_result(std::move(saved.legacy));
    if (!legacy) co_return fail(std::move(legacy.error()));
    if (!*legacy) co_return fail(VoiceFailure::SignInRequired);
    binding = SessionBinding{.account_key = session.active_account().value_or(""),
                             .device_id = session.device_id(),
                             .refresh_token = std::move(**legacy),
                             .refresh_attempt = std::nullopt,
                             .refresh_expires_at = std::nullopt};
  }
  // The attempt id is stored before the request goes out, and an id already there is reused. So if
  // the answer to one attempt is lost, the next procedure sends the same token with the same id; a
  // fresh id comes only with a new refresh token, whose binding starts without one. If storing
  // fails, nothing is sent.
  if (!binding.refresh_attempt) {
    binding.refresh_attempt = Uuid::new_v4().to_string();
    if (auto stored = session.persist_binding(binding); !stored) co_return fail(std::move(stored.error()));
  }
  co_return Ready(Prepared{std::move(binding), session.account_revision()});
}

// A 401 or 403 answer.
rt::Task<Result<std::string>> rejected(const SessionManager& session, net::Response response, const Prepared& sent,
                                       VoiceHttpDiagnostic* diagnostic, rt::Clock::time_point started,
                                       const std::string& diagnostic_id) {
  // Decides whether the answer really ends the session. That takes three things: a session-ending
  // code, an unchanged account revision, and a saved token equal to the one sent. If one of them
  // is missing, the local session stays as it is.
  auto& state = *session.state();
  const std::uint16_t status = response.status();
  if (diagnostic) diagnostic->set_phase("response_headers");
  auto server_id = net::response_diagnostic_id(response.headers());
  auto body = co_await response.bytes();
  net::BackendHttpError error = net::backend_http_error_with_trace(status, body ? *body : std::string(), server_id,
                                                         std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  const std::string code = error.code.value_or("");
  // The result is `ServiceUnavailable` and not `SignInRequired`: the refresh token may still be
  // good, so a later call can try again.
  if (!is_session_ending(code)) {
    log_refresh_outcome({"rejected", "unconfirmed_unauthorized", status, kNone}, started, diagnostic_id);
    co_return fail(Error(std::move(error)).context(VoiceFailure::ServiceUnavailable));
  }

  // The lock was free during the request, so the account or the token may have changed since; the
  // comparison below only means something while it is held.
  auto hold = co_await state.session_lock.lock();
  const std::string_view code_name = refresh_code_name(code);
  if (session.account_revision() != sent.revision || current_refresh_token(session) != sent.binding.refresh_token) {
    log_refresh_outcome({"discarded", "account_changed", status, code_name}, started, diagnostic_id);
    co_return fail(VoiceFailure::SignInRequired);
  }
  if (code == kReplayCode) {
    log::warn(kSessionTarget, std::string(kReplayRevoked),
              {{"operation", "auth_session_cleared"},
               {"outcome", "signed_out"},
               {"reason", kReplayCode},
               {"status", std::uint16_t{401}},
               {"code", kReplayCode}});
  }
  // From here to `end()` the revision is odd, marking the change as under way. Afterwards it
  // differs from the `r0` of the running procedure, so `refresh_under_lock` records no back-off
  // for a session that is gone.
  AccountChange change(state.request_layer());
  auto cleared = co_await session.clear_local_session();
  state.request_layer()->raise_session_notice();
  log_refresh_outcome({"signed_out", "session_rejected", status, code_name}, started, diagnostic_id);
  log::warn(kSessionTarget, std::string(kSessionCleared),
            {{"operation", "auth_session_cleared"},
             {"outcome", cleared ? "signed_out" : "failed"},
             {"reason", "session_rejected"},
             {"code", code_name}});
  const std::uint64_t revision = change.end();
  co_return fail(Error(std::move(error)).context(VoiceFailure::SignInRequired).context(ConfirmedSessionEnd{revision}));
}

// The session lock is held while preparing and again while installing, but not during the request,
// so the network can't block a sign-in or sign-out; the revision check makes up for the gap. The
// caller holds the refresh lock, which keeps two rotations from sending the same token at once.
rt::Task<Result<std::string>> rotate_refresh_once(const SessionManager& session, const std::string& diagnostic_id,
                                                  VoiceHttpDiagnostic* diagnostic,
                                                  const std::optional<std::string>& trace_id) {
  const auto started = rt::Clock::now();
  auto& state = *session.state();
  auto ready = co_await prepare_rotation(session);
  if (!ready) co_return fail(std::move(ready.error()));
  if (auto* token = std::get_if<std::string>(&*ready)) co_return std::move(*token);
  const Prepared sent = std::get<Prepared>(std::move(*ready));

  if (diagnostic) diagnostic->restart_request();
  auto manager = state.request_layer();
  net::Request request;
  request.method = "POST";
  request.url = manager->base_url() + std::string(kRefreshPath);
  request.add_header(net::kDiagnosticIdHeader, diagnostic_id);
  if (trace_id) request.add_header(net::kTraceIdHeader, *trace_id);
  request.set_json_body(refresh_body(sent.binding));
  request.timeout = state.refresh_timeout;

  auto sent_request = co_await manager->account_client().send(std::move(request));
  if (!sent_request) {
    const auto* http = sent_request.error().find<net::HttpError>();
    log_refresh_outcome({"failed", http && http->timeout ? "timeout" : "transport", 0, kNone}, started, diagnostic_id);
    co_return fail(std::move(sent_request.error()).context(kRefreshRequestFailed));
  }
  net::Response response = std::move(*sent_request);
  if (diagnostic) diagnostic->headers(response);
  const std::uint16_t status = response.status();
  if (status == 401 || status == 403)
    co_return co_await rejected(session, std::move(response), sent, diagnostic, started, diagnostic_id);

  auto body = co_await read_backend_response(response, std::nullopt, false);
  Result<TokenResponse> pair = fail(kNone);
  if (body)
    pair = decode_backend_body<TokenResponse>(*body);
  else
    pair = fail(std::move(body.error()));
  if (!pair) {
    log_refresh_outcome({"failed", "response", status, kNone}, started, diagnostic_id);
    co_return fail(std::move(pair.error()));
  }
  std::string token = pair->access_token;
  auto hold = co_await state.session_lock.lock();
  if (session.account_revision() != sent.revision) {
    log_refresh_outcome({"discarded", "account_changed", status, kNone}, started, diagnostic_id);
    co_return fail(account_changed_error());
  }
  // Device and account come from what was sent, not from the answer. A failed save inside doesn't
  // fail the rotation: the token is still returned and the session stays pending in memory.
  co_await install_refreshed_tokens(session, *pair, sent.binding.device_id, sent.binding.account_key);
  log_refresh_outcome({"ok", kNone, status, kNone}, started, diagnostic_id);
  co_return token;
}

// The procedure's steps under the refresh lock.
rt::Task<Result<std::string>> refresh_under_lock(const SessionManager& session, const std::string& diagnostic_id,
                                                 VoiceHttpDiagnostic* diagnostic,
                                                 const std::optional<std::string>& trace_id, std::uint64_t g0,
                                                 std::uint64_t r0) {
  auto& state = *session.state();
  if (session.account_revision() != r0) co_return fail(account_changed_error());
  if (auto storage = session.ensure_native_session_storage(); !storage) co_return fail(std::move(storage.error()));
  // Calls that queued behind a successful refresh end here with the token it cached, so many
  // callers cost one request.
  auto cached = co_await session.cached_access();
  if (state.usable(cached)) co_return std::move(cached->token);

  std::optional<RefreshRetry> kept;
  {
    std::shared_lock lock(state.retry_mutex);
    // A failure recorded for another revision says nothing about this account, so it neither
    // blocks the call nor counts towards the attempts.
    if (state.refresh_retry && state.refresh_retry->account_revision == r0) kept = state.refresh_retry;
  }
  // A failure recorded while this call waited is replayed whatever its back-off.
  if (kept && (kept->generation != g0 || rt::Clock::now() < kept->not_before)) co_return fail(kept->failure.replay());

  Result<std::string> outcome = fail(VoiceFailure::ServiceError);
  // Leaves at the first failure or the first usable token. Say the first rotation brings a token
  // with 20 seconds left: that is below the margin, so the outcome turns to `ServiceError` and a
  // second rotation runs; if its token is as short-lived, the error stands.
  for (int rotation = 0; rotation < kMaxRotations; ++rotation) {
    outcome = co_await rotate_refresh_once(session, diagnostic_id, diagnostic, trace_id);
    if (!outcome) break;
    if (state.usable(co_await session.cached_access())) break;
    outcome = fail(VoiceFailure::ServiceError);
  }

  // Grows on success and failure alike. Suppose calls A and B both read generation 7 and A fails:
  // it records generation 8, so B, on getting the lock, sees 8 against its own 7 and replays A's
  // failure. A later call reads 8 itself and is held off only until `not_before`.
  const std::uint64_t g1 = state.refresh_generation.fetch_add(1) + 1;
  if (session.account_revision() == r0) {
    // Left empty, this clears the record: after a success, or when no saved session remains to
    // retry with.
    std::optional<RefreshRetry> next;
    if (!outcome && session.has_saved_session()) {
      // Counts the recorded failures for this revision: 1 without an earlier record, then 2, 3 and
      // so on. It stays at the maximum once there, since a wrap to 0 would lose the count.
      const std::uint32_t attempts = kept ? (kept->attempts == UINT32_MAX ? UINT32_MAX : kept->attempts + 1) : 1u;
      next = RefreshRetry{RefreshFailure::capture(outcome.error()),
                          rt::Clock::now() + refresh_backoff(attempts, outcome.error()), r0, g1, attempts};
    }
    std::unique_lock lock(state.retry_mutex);
    state.refresh_retry = std::move(next);
  }
  co_return outcome;
}

}  // namespace

// Returns views of static strings, so the result outlives the argument and the server's own text
// is not passed on to the log: an empty code gives `none`, `abc` gives `unknown`.
std::string_view refresh_code_name(std::string_view code) {
  static constexpr std::string_view known[] = {
      "invalid_credentials", "session_expired",      "refresh_replay_detected", "session_revoked",  "device_revoked",
      "refresh_attempt_stale", "refresh_recovery_unavailable", "authentication_required", "account_disabled"};
  if (code.empty()) return kNone;
  for (auto k : known)
    if (k == code) return k;
  return "unknown";
}

rt::Task<Result<std::string>> refresh_access_request(std::shared_ptr<SessionManager::State> state,
                                                     std::string diagnostic_id,
                                                     std::optional<VoiceHttpContext> context) {
  SessionManager session(state);
  std::unique_ptr<VoiceHttpDiagnostic> diagnostic;
  std::optional<std::string> trace_id;
  if (context) {
    context->operation = kRefreshOperation;
    trace_id = context->task_id;
    diagnostic = std::make_unique<VoiceHttpDiagnostic>(*context, diagnostic_id, kRefreshDiagnosticTimeout);
    diagnostic->set_phase("auth_refresh");
  }

  // Both are read before the wait for the lock. Read after it, they would already include what
  // happened meanwhile, and neither the account check nor the replay of a failure from that time
  // would work.
  const std::uint64_t g0 = state->refresh_generation.load();
  const std::uint64_t r0 = session.account_revision();
  auto turn = co_await state->refresh_lock.lock();
  Result<std::string> outcome = co_await refresh_under_lock(session, diagnostic_id, diagnostic.get(), trace_id, g0, r0);
  turn.unlock();

  if (diagnostic) diagnostic->finish(outcome ? nullptr : &outcome.error());
  co_return outcome;
}

rt::Task<Result<std::string>> SessionManager::refresh_access_with_diagnostic(
    std::optional<VoiceHttpContext> context) const {
  // The task gets its own share of the state, so it doesn't depend on this manager object living
  // on.
  auto handle = rt::spawn(refresh_access_request(state_, Uuid::new_v4().to_string(), std::move(context)));
  auto joined = co_await handle.join();
  if (!joined) co_return fail(std::string(kRefreshTaskStopped) + joined.error().message());
  co_return std::move(*joined);
}

rt::Task<Result<std::string>> SessionManager::refresh_access() const { return refresh_access_with_diagnostic(std::nullopt); }

}  // namespace parlino::auth
