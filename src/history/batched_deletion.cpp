/*
 * Handles one round of a large history deletion at a time and then shrinks the database file. A
 * select's rows become a batch, the batch is deleted together with its recordings' owners, and the
 * time this took sets the size of the next one. The two deletions open no transaction themselves,
 * so grouping their statements is up to the caller, while the release of free pages has to run
 * outside a transaction.
 */
#include "history/batched_deletion.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace parlino::history::batched_deletion {

// Less than a microsecond counts as one, so the division never meets zero. If 200 entries took 100
// ms, the scaled size is 200 * 250000 / 100000 = 500, which the inner clamp cuts to 400; the outer
// one then applies the fixed bounds.
void Pace::took(std::chrono::steady_clock::duration elapsed) {
  const auto spent = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count(), 1);
  const auto target = std::chrono::duration_cast<std::chrono::microseconds>(kTarget).count();
  const std::int64_t scaled = entries_ * target / spent;
  entries_ = std::clamp(std::clamp(scaled, entries_ / 2, entries_ * 2), kSmallest, kLargest);
}

Result<Batch> read(sqlite::Statement& select) {
  Batch batch;
  while (PARLINO_TRY(select.step())) {
    batch.ids.push_back(PARLINO_TRY(select.int64(0)));
    auto audio = PARLINO_TRY(select.optional_text(1));
    if (audio && !audio->empty()) batch.audio_paths.push_back(std::move(*audio));
    auto session = PARLINO_TRY(select.optional_text(2));
    if (session && !session->empty()) batch.session_ids.push_back(std::move(*session));
  }
  return batch;
}

Result<void> remove(sqlite::Connection& connection, const Batch& batch, std::optional<std::string_view> account) {
  {
    // The ids travel as one JSON array in a single parameter, so the batch size is not held down
    // by SQLite's limit on bound variables.
    auto entries = PARLINO_TRY(connection.prepare("DELETE FROM history WHERE id IN (SELECT value FROM json_each(?1))"));
    PARLINO_TRY(entries.bind_all(nlohmann::json(batch.ids).dump()));
    PARLINO_TRY(entries.run());
  }
  if (batch.session_ids.empty()) return {};
  const std::string sessions = nlohmann::json(batch.session_ids).dump();
  // A recording with a pending row keeps its owner, marked discarded, so that its recovery gives it
  // up; the others' owners go. "+account" keeps the account's index out: through it every batch
  // would read all the account's owners.
  for (const std::string_view change : {"UPDATE recording_owners SET discarded=1", "DELETE FROM recording_owners"}) {
    const bool marking = change.starts_with("UPDATE");
    auto owners = PARLINO_TRY(connection.prepare(
        fmt::format("{} WHERE session_id IN (SELECT value FROM json_each(?1)) AND (?2 IS NULL OR +account=?2) AND "
                    "{} (SELECT 1 FROM pending_recordings AS p WHERE p.session_id=recording_owners.session_id)",
                    change, marking ? "EXISTS" : "NOT EXISTS")));
    PARLINO_TRY(owners.bind_all(sessions, account));
    PARLINO_TRY(owners.run());
  }
  return {};
}

Result<std::int64_t> remove_unreferenced_owners(sqlite::Connection& connection, std::optional<std::string_view> account,
                                                std::int64_t upto, std::string_view spared, std::int64_t limit) {
  // An account's owners through its index, which holds the row ids; every account's by row id.
  auto owners = PARLINO_TRY(connection.prepare(fmt::format(
      "DELETE FROM recording_owners WHERE rowid IN (SELECT o.rowid FROM recording_owners AS o WHERE {} "
      "o.rowid <= ?2 AND NOT EXISTS (SELECT 1 FROM history AS h WHERE h.session_id=o.session_id) "
      "AND NOT EXISTS (SELECT 1 FROM pending_recordings AS p WHERE p.session_id=o.session_id) "
      "AND o.session_id NOT IN (SELECT value FROM json_each(?3)) LIMIT ?4)",
      account ? "o.account=?1 AND" : "")));
  // Without an account ?1 drops out of the text, but the explicit numbers still leave four
  // parameters, so one binding fits both forms.
  PARLINO_TRY(owners.bind_all(account, upto, spared, limit));
  PARLINO_TRY(owners.run());
  return static_cast<std::int64_t>(connection.changes());
}

namespace {

// The vacuum mode the file holds: outside a transaction a connection answers what it read last,
// which another connection's VACUUM may have changed since.
Result<std::int64_t> vacuum_mode(sqlite::Connection& connection) {
  auto transaction = PARLINO_TRY(sqlite::Transaction::deferred(connection));
  PARLINO_TRY(connection.single_int64("SELECT COUNT(*) FROM sqlite_schema"));
  const auto mode = PARLINO_TRY(connection.pragma_int("auto_vacuum"));
  PARLINO_TRY(transaction.commit());
  return mode;
}

}  // namespace

Result<void> release_free_pages(sqlite::Connection& connection) {
  if (PARLINO_TRY(vacuum_mode(connection)) != kIncrementalVacuum) {
    const auto free_pages = PARLINO_TRY(connection.pragma_int("freelist_count"));
    const auto used = PARLINO_TRY(connection.pragma_int("page_count")) - free_pages;
    // With 4096-byte pages, 2048 pages in use are exactly 8 MiB and still get rewritten; 2049 do
    // not.
    if (free_pages == 0 || used * PARLINO_TRY(connection.pragma_int("page_size")) > kRewriteBytes) return {};
    PARLINO_TRY(connection.pragma_update("auto_vacuum", kIncrementalVacuum));
    return connection.execute("VACUUM");
  }
  while (PARLINO_TRY(connection.pragma_int("freelist_count")) > 0) {
    PARLINO_TRY(connection.execute(fmt::format("PRAGMA incremental_vacuum({})", kVacuumStep)));
    pause_for_waiting_writers();
  }
  return {};
}

void pause_for_waiting_writers() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

}  // namespace parlino::history::batched_deletion
