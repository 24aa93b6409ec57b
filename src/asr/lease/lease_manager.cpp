/*
 * Carries a voice permit from request to use, with each step tied to an account revision.
 * prepare_session takes the pooled warm permit or starts cold, the resulting start gives it up
 * once through take_permit, and acquire_at_revision validates it or fetches a new one. The pool is
 * shared by all copies of the manager: state_mutex guards the warm permit and retry times,
 * policy_mutex the cached cleanup policy. Revisions are checked again after network waits, since
 * the account may have changed meanwhile.
 */
#include "asr/lease/lease_manager.h"

#include <algorithm>
#include <array>

#include "asr/lease/request_failure.h"
#include "net/backend_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "development_log/log.h"
#include "failure/voice_failure.h"
#include "core/time.h"

namespace parlino::asr::lease {

using failure::VoiceFailure;
using Milestone = diagnostics::Milestone;

namespace {

// Limits the payload size written to the log; the stored policy keeps its own value.
constexpr std::uint64_t kPolicyLogCap = 12288;

std::string_view source_of(bool warm) { return warm ? "warm" : "cold"; }

bool supported(const std::optional<CleanupContextPolicy>& policy) { return policy && policy->supported(); }

}  // namespace

void to_json(nlohmann::ordered_json& j, const PermitRequest& r) {
  // Starting from an empty object makes the insertion order below the key order of the body.
  j = nlohmann::ordered_json::object();
  j["device_id"] = r.device_id;
  j["task_id"] = r.task_id;
  j["prewarm"] = r.prewarm;
}

std::string code_label(const Error& error) {
  const net::BackendHttpError* backend = net::find_backend_http_error(error);
  if (!backend) return "none";
  return backend->diagnostic_code();
}

PermitPool::PermitPool(rt::Clock::time_point now) : foreground(rt::watch<std::uint64_t>(0).first) {
  // A new pool counts as active for 300 s, and its first attempt is due immediately.
  state.activity_deadline = now + kActivityWindow;
  state.next_attempt = now;
}

ForegroundPermitAcquisition::ForegroundPermitAcquisition(std::shared_ptr<PermitPool> pool) : pool_(std::move(pool)) {
  // Returning true publishes every change of the count, so receivers learn when a foreground
  // acquisition begins as well as when it ends.
  pool_->foreground.send_if_modified([](std::uint64_t& n) {
    ++n;
    return true;
  });
}

ForegroundPermitAcquisition::~ForegroundPermitAcquisition() {
  // A moved-from guard has a null pool and must not lower the count a second time.
  if (!pool_) return;
  pool_->foreground.send_if_modified([](std::uint64_t& n) {
    --n;
    return true;
  });
}

LeaseManager LeaseManager::create(auth::SessionManager session, std::shared_ptr<auth::AuthManager> auth,
                                  LeaseOptions options) {
  auto shared = std::make_shared<Shared>();
  // The caller's clock replaces the system clock for permit expiry; elapsed times still come from
  // rt::Clock.
  shared->wall_clock = options.wall_clock ? std::move(options.wall_clock) : [] { return ::parlino::wall_now(); };
  return LeaseManager(std::move(session), std::move(auth), std::make_shared<PermitPool>(rt::Clock::now()),
                      std::move(shared));
}

std::uint64_t LeaseManager::account_revision() const { return auth_->account_revision(); }

Result<void> LeaseManager::ensure_revision(std::uint64_t revision) const {
  const std::uint64_t current = account_revision();
  // An odd revision fails even when it is current. With current 4, revision 4 passes and 2 fails;
  // with current 5, revision 5 fails too.
  if (revision == current && revision % 2 == 0) return {};
  log::warn(kTarget, "voice operation rejected after account revision change",
            {{"operation", kPermitOperation},
             {"account_revision", revision},
             {"current_revision", current},
             {"outcome", "failed"},
             {"reason", "revision_mismatch"}});
  return fail(VoiceFailure::SignInRequired);
}

// Prefers the identity read together with the revision, which cannot belong to a later account.
// Without one it falls back to the cached identity, and when signed out or when that read fails,
// the task is silently left unbound.
void LeaseManager::bind_task_to_account(std::string_view task_id, std::optional<std::string_view> identity) const {
  if (identity) {
    development_log::bind_recording(task_id, *identity);
    return;
  }
  if (!session_.require_signed_in()) return;
  auto read = session_.statistics_cached_identity();
  if (!read) return;
  development_log::bind_recording(task_id, read->identity);
}

Result<VoiceSessionStart> LeaseManager::prepare_session(std::uint64_t revision,
                                                        std::optional<std::string_view> identity) const {
  PARLINO_TRY(ensure_revision(revision));
  const auto now = rt::Clock::now();
  std::optional<AsrLease> prepared;
  std::string prewarm_task_id;
  rt::Clock::duration remaining{};
  {
    std::lock_guard lock(pool_->state_mutex);
    PermitState& s = pool_->state;
    // The pool belongs to another account or is still unbound. Its initial revision UINT64_MAX is
    // odd, so it can never equal one that passed ensure_revision. The old warm permit is dropped
    // and the retry delay and failure count are cleared, so the new account does not inherit them.
    if (s.bound_revision != revision) {
      if (s.warm)
        log::info(kTarget, "warm permit invalidated by account revision",
                  {{"operation", kPermitOperation},
                   {"task_id", s.warm->task_id},
                   {"session_id", s.warm->session_id},
                   {"account_revision", s.bound_revision},
                   {"current_revision", revision},
                   {"outcome", "discarded"},
                   {"reason", "account_changed"}});
      s.warm.reset();
      s.prewarm_task_id.reset();
      s.bound_revision = revision;
      s.next_attempt = now;
      s.network_failures = 0;
    }
    // Each prepared recording extends the activity window to 300 s from now, whether it starts
    // warm or cold.
    s.activity_deadline = now + kActivityWindow;
    if (s.warm) {
      remaining = s.warm->start_remaining(wall_now());
      // The comparison is strict: with 5.001 s left the permit is used, with exactly 5 s the start
      // is cold and the permit stays in the pool.
      if (remaining > kWarmMinimum) {
        // Emptying the slot under the lock ensures that two concurrent starts cannot receive the
        // same permit.
        prepared = std::exchange(s.warm, std::nullopt);
      } else {
        log::info(kTarget, "warm permit too close to expiry",
                  {{"operation", kPermitOperation},
                   {"task_id", s.warm->task_id},
                   {"session_id", s.warm->session_id},
                   {"account_revision", revision},
                   {"expires_remaining_ms", whole_ms(remaining)},
                   {"outcome", "skipped"},
                   {"reason", "prepared_expired"}});
      }
    }
    prewarm_task_id = s.prewarm_task_id.value_or("");
  }
  // A warm permit was issued for its own task id, and acquire_at_revision validates it against the
  // id passed along, so the recording must adopt that id. A cold start gets a new one.
  std::string task_id = prepared ? prepared->task_id : Uuid::new_v4().to_string();
  bind_task_to_account(task_id, identity);
  log::info(kTarget, "recording prepared",
            {{"operation", kPermitOperation},
             {"task_id", task_id},
             {"prewarm_task_id", prewarm_task_id},
             {"prewarm", false},
             {"account_revision", revision},
             {"session_id", prepared ? prepared->session_id : std::string()},
             {"expires_remaining_ms", prepared ? whole_ms(remaining) : 0},
             {"outcome", "prepared"},
             {"source", source_of(prepared.has_value())}});
  // Notifies after the lock is released, so the woken side need not wait for this scope to give up
  // state_mutex.
  pool_->wake.notify();
  return VoiceSessionStart(std::move(prepared), std::move(task_id), *this, revision);
}

rt::Task<Result<AsrLease>> LeaseManager::acquire_at_revision(std::optional<AsrLease> prepared, std::string task_id,
                                                             std::uint64_t revision, rt::Clock::duration wait_limit,
                                                             diagnostics::SharedSessionMetrics metrics) const {
  if (auto ok = ensure_revision(revision); !ok) co_return fail(std::move(ok.error()));
  // The caller can shorten the wait but not extend it: 3 s stays 3 s, 8 s becomes 5 s.
  const auto limit = std::min(wait_limit, kForegroundWaitLimit);
  const auto started = rt::Clock::now();
  metrics.mark(Milestone::LeaseStart, started);
  const bool warm = prepared.has_value();
  log::info(kTarget, "recording acquiring voice permit",
            {{"operation", kPermitOperation},
             {"task_id", task_id},
             {"account_revision", revision},
             {"source", source_of(warm)},
             {"timeout_ms", whole_ms(limit)},
             {"outcome", "claiming"}});
  metrics.count("permit_hit", warm ? 1 : 0);

  std::optional<AsrLease> lease;
  if (warm) {
    // A warm permit has aged in the pool since it was fetched, so it is validated again. A failure
    // is returned as it is, with no fallback to a fresh fetch.
    if (auto valid = validate_lease(*prepared, task_id); !valid) co_return fail(std::move(valid.error()));
    lease = std::move(prepared);
  } else {
    auto fetched = co_await fetch_permit(task_id, revision, limit, false);
    if (!fetched) co_return fail(std::move(fetched.error()));
    lease = std::move(*fetched);
    {
      std::lock_guard lock(pool_->state_mutex);
      // Another start may have bound the pool to a different account during the fetch; its retry
      // state must not be reset by this success. On the same revision, success ends any retry
      // delay, and the wake below lets the waiting side see that.
      if (pool_->state.bound_revision == revision) {
        pool_->state.next_attempt = rt::Clock::now();
        pool_->state.network_failures = 0;
      }
    }
    pool_->wake.notify();
  }
  // Covers the time suspended in fetch_permit as well as the warm path, so no permit is returned
  // for a revision that has ended.
  if (auto ok = ensure_revision(revision); !ok) co_return fail(std::move(ok.error()));
  remember_cleanup_context_policy(revision, lease->cleanup_context, "active_permit", task_id);
  const auto acquired = rt::Clock::now();
  metrics.mark(Milestone::LeaseReady, acquired);
  log::info(kTarget, "recording acquired voice permit",
            {{"operation", kPermitOperation},
             {"task_id", task_id},
             {"session_id", lease->session_id},
             {"account_revision", revision},
             {"elapsed_ms", whole_ms(acquired - started)},
             {"expires_remaining_ms", whole_ms(lease->start_remaining(wall_now()))},
             {"active_remaining_ms", whole_ms(lease->active_remaining(wall_now()))},
             {"outcome", "claimed"}});
  co_return std::move(*lease);
}

rt::Task<Result<AsrLease>> LeaseManager::request_permit(std::string task_id, std::uint64_t revision,
                                                        rt::Clock::duration request_limit, bool prewarm) const {
  // The body is a local of this coroutine, so it stays alive until the awaited request is
  // finished.
  const nlohmann::ordered_json body = PermitRequest{session_.device_id(), task_id, prewarm};
  co_return co_await auth_->post_voice_permit_at_revision<AsrLease>(body, task_id, revision, request_limit);
}

rt::Task<Result<AsrLease>> LeaseManager::fetch_permit(std::string task_id, std::uint64_t revision,
                                                      rt::Clock::duration request_limit, bool prewarm) const {
  if (auto ok = ensure_revision(revision); !ok) co_return fail(std::move(ok.error()));
  const auto started = rt::Clock::now();
  log::info(kTarget, "voice permit fetch started",
            {{"operation", kPermitOperation},
             {"task_id", task_id},
             {"prewarm", prewarm},
             {"account_revision", revision},
             {"timeout_ms", whole_ms(request_limit)},
             {"outcome", "started"}});
  Result<AsrLease> answer = fail("no answer");
  bool deadline = false;
  if (prewarm) {
    // A prewarm has an outer 10 s limit around the whole call, in addition to the limit given to
    // the request itself. A foreground fetch relies on request_limit alone.
    auto limited = co_await rt::timeout(kPrewarmFetchLimit, request_permit(task_id, revision, request_limit, true));
    // Separates the outer timer from timeouts inside the request: a bare Elapsed with a single
    // link counts as the deadline, while an Elapsed that already carries context does not. The
    // outer case is then labelled Timeout.
    deadline = !limited && limited.error().links().size() == 1 && limited.error().root().get<rt::Elapsed>();
    answer = deadline ? Result<AsrLease>(fail(std::move(limited.error()).context(VoiceFailure::Timeout)))
                      : std::move(limited);
  } else {
    answer = co_await request_permit(task_id, revision, request_limit, false);
  }
  const auto answered = rt::Clock::now();
  if (!answer) {
    log_request_failure(answer.error(), RequestFailureContext{task_id, prewarm, revision, account_revision(),
                                                              request_limit, answered - started, deadline});
    // A request that failed while the account changed is reported as SignInRequired, with the
    // original error kept beneath it.
    if (account_revision() != revision) co_return fail(std::move(answer.error()).context(VoiceFailure::SignInRequired));
    co_return fail(std::move(answer.error()));
  }
  AsrLease lease = std::move(*answer);
  // The deadlines are bound from the request's start and answer instants plus the wall clock. This
  // comes before the remaining times are logged and before validation.
  if (auto bound = lease.bind_deadlines(started, answered, wall_now()); !bound) co_return fail(std::move(bound.error()));
  log::info(kTarget, "voice permit acquired",
            {{"operation", kPermitOperation},
             {"task_id", task_id},
             {"prewarm", prewarm},
             {"session_id", lease.session_id},
             {"account_revision", revision},
             {"expires_remaining_ms", whole_ms(lease.start_remaining(wall_now()))},
             {"active_remaining_ms", whole_ms(lease.active_remaining(wall_now()))},
             {"elapsed_ms", whole_ms(answered - started)},
             {"outcome", "success"}});
  // The account may have changed during the request, so a good answer can still be refused here,
  // before its policy reaches the cache.
  if (auto ok = ensure_revision(revision); !ok) co_return fail(std::move(ok.error()));
  if (auto valid = validate_lease(lease, task_id); !valid) co_return fail(std::move(valid.error()));
  remember_cleanup_context_policy(revision, lease.cleanup_context, prewarm ? "prewarm_permit" : "active_permit", task_id);
  co_return lease;
}

ForegroundPermitAcquisition LeaseManager::begin_foreground_acquisition() const { return ForegroundPermitAcquisition(pool_); }

// Caches the policy in a single slot keyed by revision, so a newer revision replaces the older
// entry. A stale revision stores nothing but is still logged, as "omitted".
void LeaseManager::remember_cleanup_context_policy(std::uint64_t revision, std::optional<CleanupContextPolicy> policy,
                                                   std::string_view reason,
                                                   std::optional<std::string_view> task_id) const {
  const bool is_supported = supported(policy);
  const bool stored = ensure_revision(revision).has_value();
  if (stored) {
    std::lock_guard lock(pool_->policy_mutex);
    // An unsupported policy is stored as empty, which overwrites a supported one remembered
    // earlier for this revision.
    pool_->policy.emplace(revision, is_supported ? policy : std::nullopt);
  }
  log::info(kTarget, "Cleanup context capability cache updated",
            {{"operation", "cleanup_context"},
             {"task_id", task_id.value_or("")},
             {"account_revision", revision},
             {"stage", "policy_cache"},
             {"outcome", stored ? (is_supported ? "supported" : "unsupported") : "omitted"},
             {"reason", stored ? reason : "unavailable"},
             {"policy_supported", is_supported},
             {"cleanup_context_version", policy ? policy->version : 0},
             {"cleanup_context_max_payload_bytes", policy ? std::min(policy->max_payload_bytes, kPolicyLogCap) : 0}});
}

std::optional<CleanupContextPolicy> LeaseManager::cached_cleanup_context_policy(std::uint64_t revision) const {
  if (!ensure_revision(revision)) return std::nullopt;
  std::lock_guard lock(pool_->policy_mutex);
  // A missing entry, one from another revision and an unsupported policy all give the same empty
  // result, so callers cannot tell them apart.
  if (!pool_->policy || pool_->policy->first != revision || !supported(pool_->policy->second)) return std::nullopt;
  return pool_->policy->second;
}

// The lease is held by reference across the coroutine, so the caller must keep it alive until the
// task is done.
rt::Task<Result<auth::PreparedVoiceCancel>> LeaseManager::prepare_cancel(const AsrLease& lease,
                                                                         std::uint64_t revision) const {
  if (auto ok = ensure_revision(revision); !ok) co_return fail(std::move(ok.error()));
  co_return co_await auth_->prepare_voice_cancel_at_revision(lease.task_id, lease.owner_node, revision);
}

VoiceSessionStart::~VoiceSessionStart() {
  // After take_permit or a move, prepared_ is empty and nothing is revoked.
  if (prepared_) manager_.discard_in_background(std::move(*prepared_), revision_);
}

Result<std::optional<AsrLease>> VoiceSessionStart::take_permit(std::uint64_t revision) {
  PARLINO_TRY(manager_.ensure_revision(revision));
  // The revision must be current and also the one this start was prepared for. Prepared at 4 with
  // the account now at 6, take_permit(6) passes the first check and fails here. The permit then
  // stays in place for the destructor to discard.
  if (revision != revision_) return fail(VoiceFailure::SignInRequired);
  // Moves the permit out, so a second call succeeds with an empty result, just like a cold start.
  std::optional<AsrLease> permit = std::exchange(prepared_, std::nullopt);
  log::info(kTarget, "recording claimed prepared permit",
            {{"operation", kPermitOperation},
             {"task_id", task_id_},
             {"session_id", permit ? permit->session_id : std::string()},
             {"account_revision", revision},
             {"source", source_of(permit.has_value())},
             {"outcome", "claimed"},
             {"expires_remaining_ms", permit ? whole_ms(permit->start_remaining(manager_.wall_now())) : 0}});
  return permit;
}

std::shared_ptr<std::atomic<bool>> VoiceSessionStart::legacy_translation_replay() {
  // Each call replaces the stored flag; handles from an earlier call no longer share state with
  // translation_replay().
  replay_ = std::make_shared<std::atomic<bool>>(true);
  return replay_;
}

std::string task_id_of(const std::optional<VoiceSessionStart>& start) {
  // Without a start, every call yields a different id, so keep the result rather than asking
  // again.
  return start ? start->task_id() : Uuid::new_v4().to_string();
}

}  // namespace parlino::asr::lease
