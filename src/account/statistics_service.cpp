/*
 * Moves batches from the local store to the account service and writes the answers back. run_sync
 * holds sync_lock from start to end and repeats one cycle: read a batch, post it, check that the
 * account is still the same, acknowledge it and read the next. run_background decides from the
 * pending work how long to sleep, then reconciles questions and calls the same run_sync.
 * Foreground and background calls work on copies of Parts that share one Locks object, so they
 * take turns and see the same refresh and maintenance times.
 */
#include "account/statistics_service.h"

#include <algorithm>

#include "account/statistics_questions.h"
#include "account/usage_signals.h"
#include "core/ready_set.h"
#include "core/runtime.h"
#include "core/wake_signal.h"
#include "net/backend_error.h"

namespace parlino::account::statistics {

namespace {

// Called after a network reply and before its result is stored. A new revision of the same
// identity fails too.
Result<void> same_identity(const auth::SessionManager& session, const auth::CachedIdentity& run) {
  PARLINO_TRY(session.require_signed_in());
  const auto current = PARLINO_TRY(session.statistics_cached_identity());
  if (current.identity != run.identity || current.revision != run.revision) return fail("account changed");
  return {};
}

// Sends the batch once, and a second time without the usage-signal members if the service rejected
// the schema for them. Other errors go back unchanged, and so does the outcome of the second send,
// which is not repeated. Each send gets its own upload time limit and carries the same revision.
rt::Task<Result<Acknowledgement>> post_increments(std::shared_ptr<auth::AuthManager> auth, Batch batch,
                                                  std::uint64_t revision) {
  const nlohmann::ordered_json body = batch_body(batch);
  auto call = auth::AuthorizedCall(auth::kPost, std::string(kIncrementsPath), auth::json_body(body))
                  .at(revision)
                  .within(kUploadTimeout);
  auto first = co_await auth->request<Acknowledgement>(std::move(call));
  if (first) co_return first;
  const net::BackendHttpError* backend = net::find_backend_http_error(first.error());
  if (!backend || !backend->legacy_usage_schema_rejection) co_return first;
  auto legacy = account::usage_signals::legacy_payload(batch);
  if (!legacy) co_return fail(std::move(legacy.error()));
  auto resend = auth::AuthorizedCall(auth::kPost, std::string(kIncrementsPath), auth::json_body(*legacy))
                    .at(revision)
                    .within(kUploadTimeout);
  co_return co_await auth->request<Acknowledgement>(std::move(resend));
}

// Takes the pointer by value so that the coroutine frame keeps the signal alive while it waits.
rt::Task<void> signal_waited(std::shared_ptr<rt::WakeSignal> signal) { co_await signal->wait(); }

// Waits for a wake-up or the end of `limit`, whichever comes first; neither is preferred when both
// are ready. True when the wake-up was taken.
rt::Task<bool> woken_within(rt::Clock::duration limit) {
  auto waiter = rt::spawn(signal_waited(wake()));
  rt::ReadySet ready;
  ready.add(waiter);
  co_await ready.wait(rt::Clock::now() + limit);
  waiter.abort();  // the signal's wait is cancel-safe: an aborted wait takes nothing
  // The join decides, not the ready set: if the waiter finished after the deadline but before the
  // abort, it has taken the wake-up, and this must return true or that wake-up would be lost.
  auto joined = co_await waiter.join();
  co_return joined.has_value();
}

// The blocking store calls, each on the blocking pool with its own copies. A sync reads the next
// batch in the same trip as the step before it: each trip costs a thread hand-off.
rt::Task<Result<void>> maintain_blocking(history::HistoryStore store) {
  auto job = [store] { return maintain(store); };
  return rt::spawn_blocking(std::move(job));
}

rt::Task<Result<std::optional<Batch>>> pending_blocking(history::HistoryStore store, std::string account) {
  auto job = [store, account] { return pending(store, account); };
  return rt::spawn_blocking(std::move(job));
}

rt::Task<Result<std::optional<Batch>>> maintain_then_pending(history::HistoryStore store, std::string account) {
  auto job = [store, account]() -> Result<std::optional<Batch>> {
    // A failed trim ends the job here, so no batch is read and the caller gets the error.
    PARLINO_TRY(maintain(store));
    return pending(store, account);
  };
  return rt::spawn_blocking(std::move(job));
}

rt::Task<Result<bool>> questions_blocking(history::HistoryStore store, std::string account) {
  auto job = [store, account] { return pending_questions(store, account); };
  return rt::spawn_blocking(std::move(job));
}

rt::Task<Result<std::optional<Batch>>> acknowledge_then_pending(history::HistoryStore store, std::string account,
                                                               Batch batch, Acknowledgement ack) {
  auto job = [store, account, batch, ack]() -> Result<std::optional<Batch>> {
    // The acknowledgement has to be stored first, so that pending looks at the outbox with this
    // batch already settled.
    PARLINO_TRY(acknowledge(store, account, batch, ack));
    return pending(store, account);
  };
  return rt::spawn_blocking(std::move(job));
}

rt::Task<Result<void>> save_blocking(history::HistoryStore store, std::string account, Snapshot snapshot) {
  auto job = [store, account, snapshot]() -> Result<void> {
    auto connection = PARLINO_TRY(store.connect());
    return save_cache(connection, account, snapshot);
  };
  return rt::spawn_blocking(std::move(job));
}

// The whole fetch, the request layer's own refresh and retry included, within the snapshot limit.
rt::Task<Result<Snapshot>> fetch_snapshot(std::shared_ptr<auth::AuthManager> auth, std::uint64_t revision) {
  auto call = auth::AuthorizedCall(auth::kGet, std::string(kSnapshotPath)).at(revision).within(kSnapshotLimit);
  co_return co_await rt::timeout(kSnapshotLimit, auth->request<Snapshot>(std::move(call)));
}

}  // namespace

// Due when no trim has been noted since the locks were created, and again once a full idle period
// has passed since the last one.
bool AccountStatistics::maintenance_due(const Parts& parts) {
  std::lock_guard lock(parts.locks->maintained_lock);
  const auto& last = parts.locks->last_maintained;
  return !last || rt::Clock::now() - *last >= kIdlePeriod;
}

void AccountStatistics::note_maintained(Locks& locks) {
  std::lock_guard lock(locks.maintained_lock);
  locks.last_maintained = rt::Clock::now();
}

rt::Task<Result<void>> AccountStatistics::run_maintenance(Parts parts) {
  auto trimmed = co_await maintain_blocking(parts.store);
  // Noted on success alone: after a failure the old time stands, so the next sync can find the
  // trim still due.
  if (trimmed) note_maintained(*parts.locks);
  co_return trimmed;
}

AccountStatistics::AccountStatistics(history::HistoryStore store, auth::SessionManager session,
                                     std::shared_ptr<auth::AuthManager> auth)
    : parts_{std::move(store), std::move(session), std::move(auth), std::make_shared<Locks>()} {}

// The task gets a copy of the parts and does not refer to this object, which may be gone before
// the task ends. Each call starts another task.
void AccountStatistics::start(std::function<void()> changed) const {
  rt::spawn(run_background(parts_, std::move(changed)));
}

rt::Task<Result<bool>> AccountStatistics::sync(bool refresh_snapshot) const {
  return run_sync(parts_, refresh_snapshot);
}

rt::Task<Result<bool>> AccountStatistics::run_sync(Parts parts, bool refresh_snapshot) {
  // Held until the coroutine returns, so a second sync cannot read and post a batch that this one
  // has sent but not yet acknowledged.
  auto turn = co_await parts.locks->sync_lock.lock();
  PARLINO_CO_TRY(parts.session.require_signed_in());
  // Read after the lock is taken, as the account may have changed during the wait for it. The rest
  // of the run is tied to this identity and revision.
  const auth::CachedIdentity run = PARLINO_CO_TRY(parts.session.statistics_cached_identity());
  const history::HistoryStore store = parts.store;
  const std::string account = run.identity;
  const bool trim = maintenance_due(parts);
  Result<std::optional<Batch>> first;
  if (trim)
    first = co_await maintain_then_pending(store, account);
  else
    first = co_await pending_blocking(store, account);
  if (!first) co_return fail(std::move(first.error()));
  if (trim) note_maintained(*parts.locks);
  std::optional<Batch> batch = std::move(*first);

  bool changed = false;
  // At most ten batches go out per run. With twelve waiting, ten are sent and the eleventh is left
  // in `batch`, which triggers the notify below.
  for (int sent = 0; sent < kBatchesPerSync && batch; ++sent) {
    auto ack = co_await post_increments(parts.auth, *batch, run.revision);
    if (!ack) co_return fail(std::move(ack.error()));
    // If the account changed during the upload, the run ends before the acknowledgement is applied
    // and the batch stays unacknowledged in the store.
    PARLINO_CO_TRY(same_identity(parts.session, run));
    auto next = co_await acknowledge_then_pending(store, account, std::move(*batch), std::move(*ack));
    if (!next) co_return fail(std::move(next.error()));
    changed = true;
    batch = std::move(*next);
  }
  // What is left after the upload: the background task's next cycle takes it at once.
  if (batch) wake()->notify();

  bool fresh = false;
  {
    // The lock covers just this look at last_refresh and is released before the fetch below.
    auto guard = co_await parts.locks->refresh_lock.lock();
    const auto& last = parts.locks->last_refresh;
    // Whole seconds count: a refresh 4.9 s ago gives 4 and is fresh, one 5.0 s ago is not. One
    // made for another account or revision is not fresh at any age.
    fresh = last && last->identity == run.identity && last->revision == run.revision &&
            std::chrono::floor<std::chrono::seconds>(rt::Clock::now() - last->at) < kRefreshFreshness;
  }
  // A run that acknowledged a batch skips the fetch even when the caller asked for it.
  if (refresh_snapshot && !fresh && !changed) {
    auto snapshot = co_await fetch_snapshot(parts.auth, run.revision);
    if (!snapshot) co_return fail(std::move(snapshot.error()));
    // Keeps a snapshot fetched for a former account out of the cache.
    PARLINO_CO_TRY(same_identity(parts.session, run));
    auto saved = co_await save_blocking(store, account, std::move(*snapshot));
    if (!saved) co_return fail(std::move(saved.error()));
  }
  if (changed || refresh_snapshot) {
    auto guard = co_await parts.locks->refresh_lock.lock();
    parts.locks->last_refresh = Refresh{run.identity, run.revision, rt::Clock::now()};
  }
  co_return changed;
}

rt::Task<void> AccountStatistics::run_background(Parts parts, std::function<void()> changed) {
  const history::HistoryStore store = parts.store;
  std::chrono::seconds delay = kBaseRetryDelay;
  (void)co_await run_maintenance(parts);
  for (;;) {
    // Becomes true when a batch or an uncounted question is waiting. Signed out, or when the reads
    // fail, it stays false and the task takes the long wait.
    bool short_wait = false;
    if (parts.session.require_signed_in()) {
      if (auto identity = parts.session.statistics_cached_identity()) {
        auto batch = co_await pending_blocking(store, identity->identity);
        short_wait = batch && batch->has_value();
        if (!short_wait) {
          auto questions = co_await questions_blocking(store, identity->identity);
          short_wait = questions && *questions;
        }
      }
    }
    // With work waiting, the cycle goes on whether the wake-up came or the delay ran out. Without
    // work, a wake-up leads to a sync, while a full idle period leads to a trim and a new look at
    // the store.
    if (short_wait) {
      (void)co_await woken_within(delay);
    } else if (!co_await woken_within(kIdlePeriod)) {
      (void)co_await run_maintenance(parts);
      continue;
    }

    // Rows written during this pause are still read by the sync that follows.
    co_await rt::sleep(kSettleDelay);
    bool reconcile_failed = false;
    if (parts.session.require_signed_in()) {
      if (auto identity = parts.session.statistics_cached_identity()) {
        auto reconciled = co_await account::statistics_questions::reconcile(store, parts.session, parts.auth,
                                                                            identity->identity, identity->revision);
        reconcile_failed = !reconciled;
      }
    }
    // Runs even when the reconciliation failed, so a question that cannot be settled does not hold
    // back the batches.
    auto synced = co_await run_sync(parts, false);
    // Repeated failures give waits of 10, 20, 40, 80, 160 and then 300 s, as 320 is cut to the
    // maximum; one clean cycle returns to 5 s. The delay applies to the short wait only.
    delay = (!synced || reconcile_failed) ? std::min(delay * 2, kMaxRetryDelay) : kBaseRetryDelay;
    if (synced && *synced && changed) changed();
  }
}

}  // namespace parlino::account::statistics
