/*
 * Runs the app's account and history chores in the background: restoring interrupted recordings,
 * completing summaries and the search index, forwarding session notices and refreshing saved
 * credentials. Store work goes to the blocking pool, while the coroutines wait for it, log
 * failures and emit events. The parts meet in the account-change event: startup_credentials emits
 * it with transition false, and the listener starts a recovery for the signed-in account on such
 * an event. A recovery is bound to one account revision and stops reporting once that revision has
 * passed.
 */
#include "app/account_tasks.h"

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/log_target.h"
#include "core/json.h"
#include "core/log.h"
#include "history/external.h"

namespace parlino::app {
namespace {

// The job owns the store, the identity and the callback, and keep_going is handed on to the
// recovery, which runs on a pool thread.
rt::Task<Result<std::size_t>> restore_while(history::HistoryStore store, std::string identity,
                                            std::function<bool()> keep_going) {
  auto work = [store = std::move(store), identity = std::move(identity), keep_going = std::move(keep_going)] {
    return history::external::recover_interrupted_while(store, identity, keep_going);
  };
  co_return co_await rt::spawn_blocking(std::move(work));
}

rt::Task<void> account_change_recovery(shell::App app, history::HistoryStore store, auth::SessionManager session,
                                       std::string identity, std::uint64_t revision) {
  // Captures the session and revision by value because the worker and this coroutine both use it;
  // it is copied, not moved, into the worker.
  std::function<bool()> keep_going = [session, revision] { return session.account_revision() == revision; };
  auto worker = rt::spawn(restore_while(std::move(store), std::move(identity), keep_going));
  // Two layers of failure: the outer result tells whether the worker itself ended properly, the
  // inner one whether the recovery succeeded.
  Result<Result<std::size_t>> joined = co_await worker.join();
  // After another account change the outcome belongs to a former account, so it is neither logged
  // nor announced.
  if (!keep_going()) co_return;
  if (!joined) {
    log::warn(kTarget, "local recording recovery worker failed", {{"error", joined.error().message()}});
  } else if (!*joined) {
    log::warn(kTarget, "could not restore interrupted recordings after account change",
              {{"error", joined->error().message()}});
  } else if (**joined > 0) {
    (void)app.emit(history::kHistoryChangedEvent, nullptr);
  }
}

// Runs `step` until nothing is missing; true when it added the last batch.
rt::Task<bool> fill_all(std::function<Result<history::summaries::Backfill>()> step, std::string_view failure) {
  for (;;) {
    // `step` is copied for each round because the next round needs it again. Each round is its own
    // trip to the pool.
    Result<history::summaries::Backfill> done = co_await rt::spawn_blocking(step);
    if (!done) {
      log::warn(kTarget, std::string(failure), {{"error", done.error().message()}});
      co_return false;
    }
    // Complete means that nothing was missing, so the caller has no change to announce; Finished
    // means that this round closed the gap. Another value leads to a further round.
    if (*done == history::summaries::Backfill::Complete) co_return false;
    if (*done == history::summaries::Backfill::Finished) co_return true;
  }
}

// The steps are named variables: g++ 12 destroys a temporary of a co_await operand twice.
rt::Task<void> backfill_summaries(shell::App app, history::HistoryStore store) {
  std::function<Result<history::summaries::Backfill>()> summaries = [store] { return store.extend_summaries(); };
  const bool summarised = co_await fill_all(std::move(summaries), "the home view's summaries stay incomplete until the next start");
  if (summarised) {
    log::info(kTarget, "the home view's summaries are complete", {});
    (void)app.emit(history::kHistoryChangedEvent, nullptr);
  }
  std::function<Result<history::summaries::Backfill>()> search = [store] { return store.extend_search_index(); };
  // Runs even if the summaries failed: the three steps follow one another, but none depends on the
  // result of the one before.
  const bool indexed = co_await fill_all(std::move(search), "searches go over every entry until the next start");
  if (indexed) log::info(kTarget, "the history search index is complete", {});
  std::function<Result<history::summaries::Backfill>()> compact = [store] { return store.compact_search_index(); };
  co_await fill_all(std::move(compact), "searches read more of the index's segments until the next start");
}

rt::Task<void> forward_session_notice(rt::WatchReceiver<bool> notice, std::function<void(bool)> show) {
  for (;;) {
    // Shows the current value before the first wait, so a notice already set when the task starts
    // is not missed. The loop ends when changed() yields false.
    show(notice.borrow_and_update());
    const bool changed = co_await notice.changed();
    if (!changed) co_return;
  }
}

rt::Task<void> startup_credentials(shell::App app, auth::SessionManager session) {
  // The refresh is tried only if storage is ready and a token was saved. The event below depends
  // on being signed in alone, so it is also sent when the refresh was skipped or failed.
  if (session.credential_storage_status().ready()) {
    auto read_saved = [session] { return session.saved_refresh_token(); };
    Result<std::optional<std::string>> saved = co_await rt::spawn_blocking(std::move(read_saved));
    if (saved && *saved) {
      Result<std::string> refreshed = co_await session.refresh_access();
      (void)refreshed;  // the refresh reports its own failures
    }
  }
  if (session.require_signed_in()) (void)app.emit(kAccountChangeEvent, nlohmann::json{{"transition", false}});
}

}  // namespace

Result<std::size_t> recover_cached_account(const history::HistoryStore& store, std::optional<std::string_view> identity) {
  store.settle_previous_archives();
  std::size_t restored = 0;
  // A failed recovery returns here, before the removal below. Without an identity the recovery is
  // skipped and 0 returned, but the removal still runs.
  if (identity) restored = PARLINO_TRY(history::external::recover_interrupted(store, *identity));
  // After the recovery, which settles the pending recordings it restores.
  if (auto removed = store.remove_discarded_recordings(); !removed)
    log::warn(kTarget, "could not remove the audio of discarded recordings", {{"error", removed.error().message()}});
  else if (*removed > 0)
    log::info(kTarget, "removed the audio of discarded recordings", {{"files", static_cast<std::uint64_t>(*removed)}});
  return restored;
}

// Only the JSON boolean true counts. The string "true", a missing member and unreadable JSON give
// false, which the listener below treats as a settled change.
bool is_account_transition(std::string_view payload) {
  auto parsed = parse_json(payload);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("transition");
  return it != parsed->end() && it->is_boolean() && it->get<bool>();
}

void listen_for_account_change_recovery(const shell::App& app, history::HistoryStore store,
                                        auth::SessionManager session) {
  // The handler keeps its own app, store and session, since it is called after this function has
  // returned.
  app.listen(kAccountChangeEvent, [app, store = std::move(store), session = std::move(session)](std::string_view payload) {
    if (is_account_transition(payload) || !session.require_signed_in()) return;
    // Identity and revision come from one read, so the recovery is bound to the account that was
    // current when the event arrived.
    auto identity = session.statistics_cached_identity();
    if (!identity) return;
    (void)spawn_account_change_recovery(app, store, session, std::move(identity->identity), identity->revision);
  });
}

rt::JoinHandle<void> spawn_account_change_recovery(shell::App app, history::HistoryStore store,
                                                   auth::SessionManager session, std::string identity,
                                                   std::uint64_t revision) {
  return rt::spawn(account_change_recovery(std::move(app), std::move(store), std::move(session), std::move(identity),
                                           revision));
}

rt::JoinHandle<void> spawn_summary_backfill(shell::App app, history::HistoryStore store) {
  return rt::spawn(backfill_summaries(std::move(app), std::move(store)));
}

rt::JoinHandle<void> spawn_session_notice_forwarder(rt::WatchReceiver<bool> notice, std::function<void(bool)> show) {
  return rt::spawn(forward_session_notice(std::move(notice), std::move(show)));
}

rt::JoinHandle<void> spawn_startup_credentials(shell::App app, auth::SessionManager session) {
  return rt::spawn(startup_credentials(std::move(app), std::move(session)));
}

}  // namespace parlino::app
