/*
 * Keeps one unused voice permit ready while the account is signed in and recently active. One
 * background loop per pool decides under state_mutex whether to drop, retire or fetch the warm
 * permit, acts with the lock released, then sleeps until a tick, a wake signal or a change of the
 * foreground count. Activity notes extend the window in which fetching is allowed, and stopping
 * ends the loop and hands back the stored permit. State is bound to the account revision of the
 * pass, so results obtained under another revision are not stored. A foreground count above zero
 * holds back new background fetches and interrupts a running one.
 */
#include <algorithm>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "asr/lease/lease_manager.h"
#include "net/backend_error.h"
#include "auth/voice_diagnostic.h"
#include "core/log.h"
#include "core/ready_set.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "failure/voice_failure.h"

namespace parlino::asr::lease {

using namespace boost::asio::experimental::awaitable_operators;
using failure::VoiceFailure;

namespace {

constexpr std::string_view kRevokeOperation = "voice_permit_revoke";
constexpr rt::Clock::duration kTick = 1s;
constexpr rt::Clock::duration kFirstRetry = 10s;
constexpr rt::Clock::duration kMaxRetry = 120s;

// Ticks every period from its start; ticks missed while the owner was busy are due at once.
class BurstTicker {
 public:
  // The first tick is due at once, because next_ starts at the current time rather than one period
  // later.
  explicit BurstTicker(rt::Clock::duration period) : next_(rt::Clock::now()), period_(period) {}
  rt::Clock::time_point next() const { return next_; }
  // Moves next_ on by one period, not to the current time. With a 1 s period and next_ at 1 s,
  // calls made at 3.5 s return true three times, for 1, 2 and 3 s, and then false.
  bool take_due() {
    if (rt::Clock::now() < next_) return false;
    next_ += period_;
    return true;
  }

 private:
  rt::Clock::time_point next_;
  rt::Clock::duration period_;
};

// Completes once the foreground count is above 0 (or its sender is gone).
rt::Task<void> foreground_started(rt::WatchReceiver<std::uint64_t>& foreground) {
  // The count is read before waiting, so one that is already above zero completes at once instead
  // of waiting for a further change.
  for (;;) {
    if (foreground.borrow() > 0) co_return;
    const bool open = co_await foreground.changed();
    if (!open) co_return;
  }
}

// Waits for the first of the next tick, the wake signal and a change of the foreground count, and
// takes one of those that are ready, looked at in a random order. One wait on the task itself: no
// coroutine per source to start and cancel every pass.
rt::Task<void> wait_for_next_pass(BurstTicker& ticker, rt::WakeSignal& wake, rt::WatchReceiver<std::uint64_t>& fg,
                                  std::minstd_rand& random) {
  // Being woken does not prove that a source can still be taken. If none of the three yields
  // anything, the loop waits again instead of starting an empty pass.
  for (;;) {
    rt::ReadySet ready;
    ready.add(wake);
    ready.add(fg);
    co_await ready.wait(ticker.next());
    // The start is random and the order wraps round: first = 2 looks at the foreground, then the
    // ticker, then the wake signal. A backlog of due ticks therefore cannot win every time. Only
    // one source is consumed per call.
    const auto first = random() % 3;
    for (unsigned i = 0; i < 3; ++i) {
      switch ((first + i) % 3) {
        case 0:
          if (ticker.take_due()) co_return;
          break;
        case 1:
          if (wake.try_take()) co_return;
          break;
        default:
          if (fg.try_changed().has_value()) co_return;
          break;
      }
    }
  }
}

// These kinds make the retry delay grow in recovery_decision; other failures keep it at its first
// step.
bool network_class(VoiceFailure kind) {
  return kind == VoiceFailure::ConnectionFailed || kind == VoiceFailure::ConnectionLost || kind == VoiceFailure::Timeout;
}

// Counts 0 and 1 both give 10 s, then 2 gives 20 s, 3 gives 40 s, 4 gives 80 s, and 5 or more
// gives 160 s cut to 120 s. Capping the exponent at 4 keeps the shift in range however large the
// count grows.
rt::Clock::duration backoff(std::uint32_t failures) {
  const std::uint32_t exponent = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 4);
  return std::min<rt::Clock::duration>(kFirstRetry * (1u << exponent), kMaxRetry);
}

}  // namespace

void LeaseManager::start_prewarm() const {
  // The atomic exchange lets one caller through even when several start at once. stop_prewarm
  // leaves the flag set, so a start after a stop does nothing.
  if (pool_->started.exchange(true)) return;
  // The manager is passed by value, so the loop works on its own copy and does not refer to the
  // object this was called on.
  rt::spawn(run_prewarm(*this));
}

void LeaseManager::stop_prewarm() const {
  // Set before the wake signal, so that the pass it triggers sees the flag and ends.
  pool_->stopped.store(true);
  pool_->wake.notify();
  {
    std::lock_guard lock(pool_->state_mutex);
    if (pool_->state.prewarm_task_id)
      log::info(kTarget, "warm permit recovery stopped",
                {{"operation", kPermitOperation},
                 {"task_id", *pool_->state.prewarm_task_id},
                 {"prewarm", true},
                 {"outcome", "stopped"},
                 {"reason", "shutdown"}});
  }
  std::optional<AsrLease> taken;
  std::uint64_t revision = 0;
  {
    std::lock_guard lock(pool_->state_mutex);
    // std::exchange leaves the optional empty, whereas a plain move would leave it engaged with a
    // moved-from lease. The revision is read under the same lock so that it belongs to the lease
    // taken.
    taken = std::exchange(pool_->state.warm, std::nullopt);
    revision = pool_->state.bound_revision;
  }
  if (taken) discard_in_background(std::move(*taken), revision);
}

void LeaseManager::note_activity() const {
  {
    std::lock_guard lock(pool_->state_mutex);
    // Restarts the whole window from now. next_attempt is left alone, so activity does not shorten
    // a retry delay that is already running.
    pool_->state.activity_deadline = rt::Clock::now() + kActivityWindow;
  }
  pool_->wake.notify();
}

// Fire-and-forget return of a permit nobody will use. A permit from an earlier account revision is
// only logged, and without a current runtime the lease is dropped with no request sent.
void LeaseManager::discard_in_background(AsrLease lease, std::uint64_t revision) const {
  if (!ensure_revision(revision)) {
    log::info(kTarget, "unused permit revocation skipped",
              {{"operation", kRevokeOperation},
               {"task_id", lease.task_id},
               {"session_id", lease.session_id},
               {"account_revision", revision},
               {"current_revision", account_revision()},
               {"outcome", "skipped"},
               {"reason", "account_changed"}});
    return;
  }
  if (rt::Runtime* runtime = rt::Runtime::try_current()) runtime->spawn(revoke_detached(*this, std::move(lease), revision));
}

// Takes manager and lease by value so that both live in the coroutine frame; discard_unused holds
// only a reference to the lease across its suspension.
rt::Task<void> LeaseManager::revoke_detached(LeaseManager self, AsrLease lease, std::uint64_t revision) {
  auto revoked = co_await self.discard_unused(lease, revision);
  (void)revoked;  // the revocation logged its own outcome
}

// Revokes the permit on the backend within kRevokeLimit. The revision is checked before the
// request and again after it, so success also means that the account is still the same.
rt::Task<Result<void>> LeaseManager::discard_unused(const AsrLease& lease, std::uint64_t revision) const {
  if (auto ok = ensure_revision(revision); !ok) co_return fail(std::move(ok.error()));
  // The path is built from the parsed UUID, so an ID that does not parse fails here and never
  // becomes part of a request.
  const auto session = Uuid::parse(lease.session_id);
  if (!session) co_return fail(std::string("invalid voice session ID: ") + lease.session_id);
  const auto started = rt::Clock::now();
  log::info(kTarget, "unused permit revocation started",
            {{"operation", kRevokeOperation},
             {"task_id", lease.task_id},
             {"session_id", lease.session_id},
             {"account_revision", revision},
             {"timeout_ms", whole_ms(kRevokeLimit)},
             {"expires_remaining_ms", whole_ms(lease.start_remaining(wall_now()))},
             {"outcome", "started"}});
  std::optional<std::string> owner;
  // An empty owner_node is passed on as no owner at all, not as an owner with an empty name.
  if (!lease.owner_node.empty()) owner = lease.owner_node;
  auto answer = co_await rt::timeout(
      kRevokeLimit, auth_->request(auth::AuthorizedCall{auth::kDelete, std::string(kPermitsPathPrefix) + session->to_string()}
                                      .at(revision)
                                      .with_trace_id(lease.task_id)
                                      .with_voice_owner(std::move(owner))));
  // Only a bare Elapsed, with no other link in the chain, is labelled Timeout here. An error that
  // already carries context keeps it.
  if (!answer && answer.error().links().size() == 1 && answer.error().root().get<rt::Elapsed>())
    answer = fail(std::move(answer.error()).context(VoiceFailure::Timeout));
  const auto elapsed = whole_ms(rt::Clock::now() - started);
  if (!answer) {
    const net::BackendHttpError* backend = net::find_backend_http_error(answer.error());
    log::warn(kTarget, "unused permit revocation failed",
              {{"operation", kRevokeOperation},
               {"task_id", lease.task_id},
               {"session_id", lease.session_id},
               {"account_revision", revision},
               {"elapsed_ms", elapsed},
               {"outcome", "failed"},
               {"status", backend ? backend->status : 0},
               {"code", backend ? backend->diagnostic_code() : std::string("none")},
               {"diagnostic_id", backend && backend->diagnostic_id ? *backend->diagnostic_id : std::string()},
               {"transport_error", auth::voice_http_transport_error(answer.error())}});
    co_return fail(std::move(answer.error()));
  }
  log::info(kTarget, "unused permit revoked",
            {{"operation", kRevokeOperation},
             {"task_id", lease.task_id},
             {"session_id", lease.session_id},
             {"account_revision", revision},
             {"elapsed_ms", elapsed},
             {"outcome", "success"}});
  // If the account changed during the request this is an error even though the backend accepted
  // the revocation, and retire then reports false.
  co_return ensure_revision(revision);
}

rt::Task<void> LeaseManager::run_prewarm(LeaseManager self) {
  PermitPool& pool = *self.pool_;
  auto foreground = pool.foreground.subscribe();
  BurstTicker ticker(kTick);
  std::minstd_rand random(std::random_device{}());
  bool was_active = false;
  for (;;) {
    if (pool.stopped.load()) co_return;
    // Read once and used for the whole pass, so that every later step compares against the same
    // revision.
    const std::uint64_t pass_revision = self.account_revision();
    // An odd revision counts as not signed in, whatever the session says: at revision 7 nothing is
    // fetched and a warm permit is dropped.
    const bool signed_in = self.session_.require_signed_in().has_value() && pass_revision % 2 == 0;
    const std::uint64_t foreground_count = foreground.borrow_and_update();

    std::optional<AsrLease> retiring;
    std::string_view retire_reason;
    bool active = false;
    bool fetch_due = false;
    std::optional<std::string> prewarm_task_id;
    {
      // All decisions are made in one locked block and carried out after it, because a lock_guard
      // must not be held across a co_await: the coroutine could resume on another thread.
      std::lock_guard lock(pool.state_mutex);
      PermitState& s = pool.state;
      const auto now = rt::Clock::now();
      if (s.bound_revision != pass_revision || !signed_in) {
        if (s.warm) {
          log::info(kTarget, "warm permit invalidated",
                    {{"operation", kPermitOperation},
                     {"task_id", s.warm->task_id},
                     {"session_id", s.warm->session_id},
                     {"account_revision", s.bound_revision},
                     {"current_revision", pass_revision},
                     {"prewarm", true},
                     {"outcome", "discarded"},
                     {"reason", signed_in ? "account_changed" : "signed_out"}});
          // Dropped without a revocation request, unlike the retirement further down.
          s.warm.reset();
        }
        s.prewarm_task_id.reset();
        // A new revision opens a fresh activity window and cancels any retry delay, so the new
        // account can get a permit without waiting for note_activity. Signing out at an unchanged
        // revision keeps both values.
        if (s.bound_revision != pass_revision) {
          s.activity_deadline = now + kActivityWindow;
          s.next_attempt = now;
        }
        s.bound_revision = pass_revision;
      }
      active = signed_in && now < s.activity_deadline;
      // A warm permit stays only while the window is open and more than kWarmMinimum is left to
      // start it; exactly kWarmMinimum already retires it.
      if (s.warm && !(active && s.warm->start_remaining(self.wall_now()) > kWarmMinimum)) {
        retiring = std::exchange(s.warm, std::nullopt);
        retire_reason = active ? "permit_expired" : "activity_expired";
      }
      // Evaluated after the retirement above has emptied s.warm, so an expiring permit can be
      // revoked and replaced within one pass.
      fetch_due = foreground_count == 0 && active && !s.warm && now >= s.next_attempt;
      prewarm_task_id = s.prewarm_task_id;
    }
    if (was_active && !active && prewarm_task_id)
      log::info(kTarget, "warm permit recovery paused",
                {{"operation", kPermitOperation},
                 {"task_id", *prewarm_task_id},
                 {"prewarm", true},
                 {"outcome", "paused"},
                 {"reason", "activity_expired"}});
    // Remembering the last state limits the pause message to the pass in which activity ends.
    was_active = active;

    if (retiring) {
      const bool revoked = co_await self.retire(std::move(*retiring), retire_reason, pass_revision);
      // Going straight to the next pass does not spin: the permit has already left the pool and
      // retire has pushed next_attempt into the future, so that pass reaches the wait.
      if (!revoked) continue;
    }
    // The stop flag is read again because retire may have suspended for a long time.
    if (fetch_due && !pool.stopped.load()) {
      const FetchEnd end = co_await self.prewarm_fetch(pass_revision, foreground);
      // The account or the foreground count has changed, so the state is judged anew before
      // sleeping. With a foreground count above zero, fetch_due is false and the pass goes on to
      // the wait.
      if (end == FetchEnd::NextPass) continue;
    }
    co_await wait_for_next_pass(ticker, pool.wake, foreground, random);
  }
}

rt::Task<bool> LeaseManager::retire(AsrLease lease, std::string_view reason, std::uint64_t pass_revision) const {
  const auto remaining = lease.start_remaining(wall_now());
  log::info(kTarget, "warm permit retiring",
            {{"operation", kPermitOperation},
             {"task_id", lease.task_id},
             {"session_id", lease.session_id},
             {"account_revision", pass_revision},
             {"prewarm", true},
             {"outcome", "retiring"},
             {"reason", reason},
             {"expires_remaining_ms", whole_ms(remaining)}});
  auto revoked = co_await discard_unused(lease, pass_revision);
  if (revoked) co_return true;
  // After a failed revocation the permit may still be usable, so the next fetch waits until its
  // start time has run out, plus one second. With 40 s left that is 41 s; a bound lease already
  // past its deadline gives 1 s.
  const auto delay = lease.start_remaining(wall_now()) + 1s;
  {
    std::lock_guard lock(pool_->state_mutex);
    // Written without a revision check. If the account changed meanwhile, the next pass rebinds
    // the state and sets this back to the current time.
    pool_->state.next_attempt = rt::Clock::now() + delay;
  }
  const net::BackendHttpError* backend = net::find_backend_http_error(revoked.error());
  log::warn(kTarget, "warm permit retirement recovery decision",
            {{"operation", kPermitOperation},
             {"task_id", lease.task_id},
             {"prewarm", true},
             {"outcome", "scheduled"},
             {"reason", "revoke_failed"},
             {"status", backend ? backend->status : 0},
             {"code", code_label(revoked.error())},
             {"diagnostic_id", backend && backend->diagnostic_id ? *backend->diagnostic_id : std::string()},
             {"retry_in_ms", whole_ms(delay)}});
  co_return false;
}

rt::Task<LeaseManager::FetchEnd> LeaseManager::prewarm_fetch(std::uint64_t pass_revision,
                                                             rt::WatchReceiver<std::uint64_t>& foreground) const {
  std::string task_id;
  {
    std::lock_guard lock(pool_->state_mutex);
    PermitState& s = pool_->state;
    if (s.bound_revision != pass_revision) co_return FetchEnd::NextPass;
    // The ID is kept across failed attempts, so retries run under the same task. Success, a
    // changed account, a sign-out or certain backend codes clear it.
    if (!s.prewarm_task_id) s.prewarm_task_id = Uuid::new_v4().to_string();
    task_id = *s.prewarm_task_id;
  }
  bind_task_to_account(task_id);

  // The first to finish cancels the other. A failed fetch also ends the race, because its error is
  // an ordinary Result value and not an exception.
  auto raced = co_await (foreground_started(foreground) || fetch_permit(task_id, pass_revision, kPrewarmRequestLimit, true));
  if (raced.index() == 0) co_return FetchEnd::NextPass;  // a foreground acquisition took over
  Result<AsrLease> fetched = std::move(std::get<1>(raced));
  if (!fetched) {
    recovery_decision(fetched.error(), task_id, pass_revision);
    co_return FetchEnd::Wait;
  }

  bool stored = false;
  // The fetch suspended, so account, stop flag and bound revision are all checked again before
  // anything is stored.
  if (ensure_revision(pass_revision) && !pool_->stopped.load()) {
    std::lock_guard lock(pool_->state_mutex);
    PermitState& s = pool_->state;
    if (s.bound_revision == pass_revision) {
      s.prewarm_task_id.reset();
      s.network_failures = 0;
      // The fetch counts as a success even if its permit is not kept, which happens when the pool
      // already holds one or the activity window closed meanwhile.
      if (!s.warm && rt::Clock::now() < s.activity_deadline) {
        s.warm = std::move(*fetched);
        stored = true;
      }
    }
  }
  if (stored) {
    log::info(kTarget, "warm permit ready",
              {{"operation", kPermitOperation}, {"task_id", task_id}, {"account_revision", pass_revision}, {"outcome", "stored"}});
  } else {
    log::info(kTarget, "unused warm permit discarded",
              {{"operation", kPermitOperation},
               {"task_id", task_id},
               {"account_revision", pass_revision},
               {"outcome", "discarded"},
               {"reason", "prewarm_no_longer_needed"}});
    // The lease is still intact here, since it is moved into the pool only on the path that sets
    // stored.
    discard_in_background(std::move(*fetched), pass_revision);
  }
  co_return FetchEnd::Wait;
}

void LeaseManager::recovery_decision(const Error& error, std::string_view task_id, std::uint64_t pass_revision) const {
  const net::BackendHttpError* backend = net::find_backend_http_error(error);
  // An answer from the backend proves that it was reached, so such an error never counts as a
  // network failure.
  const bool network = !backend && network_class(failure::from_error(error, VoiceFailure::Unknown));
  bool scheduled = false;
  rt::Clock::duration delay{};
  {
    std::lock_guard lock(pool_->state_mutex);
    PermitState& s = pool_->state;
    // If the state now belongs to another revision, nothing is scheduled and the log shows a delay
    // of zero.
    if (s.bound_revision == pass_revision) {
      if (network)
        s.network_failures += s.network_failures < UINT32_MAX ? 1 : 0;
      else
        s.network_failures = 0;
      // Network failures in a row lengthen the delay. Any other failure has just reset the count,
      // which gives 10 s. The count stops at its maximum, since wrapping to 0 would restart the
      // sequence.
      delay = backoff(s.network_failures);
      // After these two codes the next attempt gets a new task ID; other failures keep the current
      // one.
      if (backend && (backend->code == "voice_resume_unavailable" || backend->code == "voice_permit_expired"))
        s.prewarm_task_id.reset();
      s.next_attempt = rt::Clock::now() + delay;
      scheduled = true;
    }
  }
  log::warn(kTarget, "warm permit recovery decision",
            {{"operation", kPermitOperation},
             {"task_id", task_id},
             {"prewarm", true},
             {"account_revision", pass_revision},
             {"current_revision", account_revision()},
             {"status", backend ? backend->status : 0},
             {"code", code_label(error)},
             {"diagnostic_id", backend && backend->diagnostic_id ? *backend->diagnostic_id : std::string()},
             {"outcome", scheduled ? "scheduled" : "discarded"},
             {"reason", scheduled ? "permit_failure" : "account_changed"},
             {"retry_in_ms", whole_ms(delay)}});
}

}  // namespace parlino::asr::lease
