// History retention: the impact preview, pruning inside a caller's transaction and the removal of
// the pruned audio files after its commit.
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "core/log.h"
#include "history/assistant_history.h"
#include "history/batched_deletion.h"
#include "history/customer_experience.h"
#include "history/external.h"
#include "history/failure_log.h"
#include "history/search_index.h"
#include "history/settings.h"
#include "history/store.h"

namespace parlino::history {
namespace {

// The newest ?3 of all unprotected rows except the ?1 newest of them; ?2 is the JSON array of
// protected sessions.
constexpr std::string_view kVictims =
    "SELECT id, audio_path, session_id FROM history WHERE NOT EXISTS (SELECT 1 FROM json_each(?2) WHERE value = "
    "history.session_id) ORDER BY id DESC LIMIT ?3 OFFSET ?1";

}  // namespace

// Counts the rows older than the newest `limit`, and how many of them name an audio file: 10 rows
// with a limit of 7 give 3 records. A limit of 0 counts every row. Protected sessions play no part
// here. SUM over no rows is NULL, hence the COALESCE.
Result<RetentionImpact> retention_impact(sqlite::Connection& connection, std::uint32_t limit) {
  auto stmt = PARLINO_TRY(connection.prepare(
      "SELECT COUNT(*), COALESCE(SUM(CASE WHEN audio_path IS NOT NULL AND audio_path != '' THEN 1 ELSE 0 END), 0) "
      "FROM history WHERE id NOT IN (SELECT id FROM history ORDER BY id DESC LIMIT ?1)"));
  PARLINO_TRY(stmt.bind_all(static_cast<std::int64_t>(limit)));
  PARLINO_TRY(stmt.step());
  return RetentionImpact{PARLINO_TRY(stmt.uint64(0)), PARLINO_TRY(stmt.uint64(1))};
}

Result<nlohmann::json> HistoryStore::history_retention_impact(std::uint32_t limit) const {
  if (limit > kMaxRetention) return fail(std::string(kRetentionOutOfRange));
  auto connection = PARLINO_TRY(connect());
  // One read transaction gives both queries the same snapshot, so the signature belongs to the
  // counts returned with it.
  auto transaction = PARLINO_TRY(sqlite::Transaction::deferred(connection));
  auto impact = PARLINO_TRY(retention_impact(connection, limit));
  auto signature = PARLINO_TRY(customer_experience::voice_retention_signature(connection, limit));
  PARLINO_TRY(transaction.commit());
  return nlohmann::json{{"records", impact.records}, {"recordings", impact.recordings}, {"signature", signature}};
}

// Deletes at most `batch_entries` history rows and leaves the commit to the caller. The returned
// audio files may go only after that commit, since a rollback would bring back rows that still
// name them.
Result<PruneResult> HistoryStore::prune(FinishingGuards& guards, sqlite::Connection& connection, Retention retention,
                                        std::int64_t batch_entries) {
  PARLINO_TRY(prune_assistant_history(connection, retention));
  const auto* count = std::get_if<RetentionCount>(&retention);
  // A retention that is not a count removes no rows from `history`.
  if (count == nullptr) return PruneResult{};

  // Held to the end so no recording becomes protected or unprotected meanwhile.
  std::lock_guard lock(guards.mutex);
  // A count of 0 protects nothing, so recordings still being finished are deleted too.
  const std::string protected_text = count->n > 0 ? guards.protected_ids() : "[]";
  const auto keep = static_cast<std::int64_t>(count->n);

  auto victims = PARLINO_TRY(connection.prepare(kVictims));
  PARLINO_TRY(victims.bind_all(keep, protected_text, batch_entries));
  auto batch = PARLINO_TRY(batched_deletion::read(victims));
  PARLINO_TRY(batched_deletion::remove(connection, batch, std::nullopt));
  // Oldest first, as the rows lie in the table.
  PruneResult result;
  result.audio_paths.assign(batch.audio_paths.rbegin(), batch.audio_paths.rend());
  result.session_ids.assign(batch.session_ids.rbegin(), batch.session_ids.rend());
  // Only a full batch can leave victims behind. Keeping 3 of the unprotected ids 1 to 10 with
  // batches of 4 deletes 7 to 4, and the probe then finds 3, so `more` is set; the next batch gets
  // 3 to 1, is short and needs no probe.
  if (std::cmp_equal(batch.ids.size(), batch_entries)) {
    PARLINO_TRY(victims.reset());
    PARLINO_TRY(victims.bind_all(keep, protected_text, 1));
    result.more = PARLINO_TRY(victims.step());
    PARLINO_TRY(victims.reset());
  }
  // A prune of one batch (a dictation's) removes its documents at once; a longer one settles the
  // index after its last batch.
  if (!result.more) PARLINO_TRY(search_index::forget(connection, batch.ids));
  return result;
}

// Call it after the transaction that ran `prune` has committed. Each remaining batch gets its own
// transaction, so the write lock is free between batches.
void HistoryStore::settle_prune(const PruneResult& pruned) const {
  external::invalidate_cleanup_context_recordings(pruned.session_ids);
  remove_audio_files(recordings_dir_, pruned.audio_paths);
  batched_deletion::Pace pace;
  for (bool more = pruned.more; more;) {
    batched_deletion::pause_for_waiting_writers();
    // The lambda gives PARLINO_TRY a Result to return, and its connection closes before any file
    // is removed.
    auto next = [&]() -> Result<PruneResult> {
      auto connection = PARLINO_TRY(connect());
      auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
      const auto started = std::chrono::steady_clock::now();
      // The setting is read again inside each transaction, so a change made between batches
      // applies from the next one.
      auto batch = PARLINO_TRY(
          prune(*finishing_guards_, connection, PARLINO_TRY(read_retention(connection)), pace.entries()));
      PARLINO_TRY(transaction.commit());
      pace.took(std::chrono::steady_clock::now() - started);
      return batch;
    }();
    if (!next) {
      warn_failure("history maintenance", next.error(),
                   {{"event", "history_retention"}, {"phase", "prune"}, {"code", "local_cleanup_failed"}});
      // Batches already committed stay deleted; the rest waits for a later prune.
      return;
    }
    external::invalidate_cleanup_context_recordings(next->session_ids);
    remove_audio_files(recordings_dir_, next->audio_paths);
    more = next->more;
  }
  // Tests the first result, as `more` is false by now: a prune of a single batch has already
  // removed its documents from the index.
  if (!pruned.more) return;
  settle_search_index();
  release_free_pages();
}

}  // namespace parlino::history
