// Deleting one entry or saved answer, and clearing an account's or every account's history.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/uuid.h"
#include "history/batched_deletion.h"
#include "history/entries.h"
#include "history/external.h"
#include "history/search_index.h"
#include "history/store.h"

namespace parlino::history {
namespace {

// Where a clear ends: the newest entry, recording owner and saved answer when it began.
struct Bounds {
  std::int64_t entries = 0;
  std::int64_t owners = 0;
  std::int64_t answers = 0;
};

// The recordings a clear leaves alone: those this process was making or finishing when the clear
// began, and those it makes or finishes now, as a JSON array.
class Spared {
 public:
  explicit Spared(FinishingGuards& guards) : guards_(guards) {
    std::lock_guard lock(guards_.mutex);
    for (const auto& [id, uses] : guards_.counts) at_start_.push_back(id);
  }
  std::string now() const {
    auto ids = nlohmann::json(at_start_);
    std::lock_guard lock(guards_.mutex);
    for (const auto& [id, uses] : guards_.counts) ids.push_back(id);
    return ids.dump();
  }

 private:
  FinishingGuards& guards_;
  std::vector<std::string> at_start_;
};

// The account's saved answers, a batch of the owners that nothing refers to any more per
// transaction, then the search index and the space the clear freed.
Result<void> clear_leftovers(const HistoryStore& store, sqlite::Connection& connection,
                             std::optional<std::string_view> account, const Bounds& bounds, const Spared& spared) {
  {
    auto answers = PARLINO_TRY(connection.prepare(account ? "DELETE FROM assistant_history WHERE account IS ?1 AND rowid <= ?2"
                                                          : "DELETE FROM assistant_history WHERE rowid <= ?2"));
    PARLINO_TRY(answers.bind_all(account, bounds.answers));
    PARLINO_TRY(answers.run());
  }
  batched_deletion::Pace pace;
  for (;;) {
    auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
    const auto started = std::chrono::steady_clock::now();
    const auto removed = PARLINO_TRY(
        batched_deletion::remove_unreferenced_owners(connection, account, bounds.owners, spared.now(), pace.entries()));
    PARLINO_TRY(transaction.commit());
    if (removed < pace.entries()) break;
    pace.took(std::chrono::steady_clock::now() - started);
    batched_deletion::pause_for_waiting_writers();
  }
  store.settle_search_index();
  store.release_free_pages();
  return {};
}

// Clears the entries `where` selects (with ?1 bound to the account) newest first, a batch per
// transaction, then what is left. Only what existed when the clear began goes: an entry, a
// recording or an answer saved meanwhile stays, and so does a recording being made or finished,
// which is kept as if it had begun after the clear.
Result<void> clear_rows(const HistoryStore& store, std::string_view where, std::optional<std::string_view> account) {
  auto connection = PARLINO_TRY(store.connect());
  Bounds bounds;
  {
    auto transaction = PARLINO_TRY(sqlite::Transaction::deferred(connection));
    bounds.entries = PARLINO_TRY(connection.single_int64("SELECT ifnull(max(id), 0) FROM history"));
    bounds.owners = PARLINO_TRY(connection.single_int64("SELECT ifnull(max(rowid), 0) FROM recording_owners"));
    bounds.answers = PARLINO_TRY(connection.single_int64("SELECT ifnull(max(rowid), 0) FROM assistant_history"));
    PARLINO_TRY(transaction.commit());
  }
  // Taken after the bounds: a recording that begins later has its rows beyond them.
  const Spared spared(*store.finishing_guards());
  PARLINO_TRY(external::clear_pending_recordings_for_account(store, account));
  const std::string select = fmt::format(
      "SELECT id, audio_path, session_id FROM history WHERE id <= ?2 AND {} AND NOT EXISTS "
      "(SELECT 1 FROM json_each(?4) WHERE value = history.session_id) ORDER BY id DESC LIMIT ?3",
      where);
  batched_deletion::Pace pace;
  for (std::int64_t upto = bounds.entries;;) {
    auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
    const auto started = std::chrono::steady_clock::now();
    auto rows = PARLINO_TRY(connection.prepare(select));
    PARLINO_TRY(rows.bind_all(account, upto, pace.entries(), spared.now()));
    const auto batch = PARLINO_TRY(batched_deletion::read(rows));
    if (batch.ids.empty()) {
      PARLINO_TRY(transaction.commit());
      return clear_leftovers(store, connection, account, bounds, spared);
    }
    PARLINO_TRY(batched_deletion::remove(connection, batch, account));
    PARLINO_TRY(transaction.commit());
    pace.took(std::chrono::steady_clock::now() - started);
    external::invalidate_cleanup_context_recordings(batch.session_ids);
    HistoryStore::remove_audio_files(store.recordings_dir(), batch.audio_paths);
    upto = batch.ids.back() - 1;
    batched_deletion::pause_for_waiting_writers();
  }
}

}  // namespace

Result<void> HistoryStore::delete_entry(std::int64_t id) const {
  std::optional<std::string> audio;
  std::optional<std::string> session_id;
  {
    auto connection = PARLINO_TRY(connect());
    auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
    auto row = PARLINO_TRY(connection.prepare("SELECT audio_path,session_id FROM history WHERE id = ?1"));
    PARLINO_TRY(row.bind_all(id));
    if (!PARLINO_TRY(row.step())) return fail("history entry does not exist");
    audio = PARLINO_TRY(row.optional_text(0));
    session_id = PARLINO_TRY(row.optional_text(1));
    if (session_id) {
      auto owner = PARLINO_TRY(connection.prepare("UPDATE recording_owners SET discarded=1 WHERE session_id=?1"));
      PARLINO_TRY(owner.bind_all(*session_id));
      PARLINO_TRY(owner.run());
    }
    auto remove = PARLINO_TRY(connection.prepare("DELETE FROM history WHERE id = ?1"));
    PARLINO_TRY(remove.bind_all(id));
    PARLINO_TRY(remove.run());
    const std::int64_t ids[] = {id};
    PARLINO_TRY(search_index::forget(connection, ids));
    PARLINO_TRY(transaction.commit());
  }
  if (session_id) {
    const std::vector<std::string> ids{*session_id};
    external::invalidate_cleanup_context_recordings(ids);
  }
  if (audio && !audio->empty()) {
    const std::vector<std::string> paths{*audio};
    remove_audio_files(recordings_dir_, paths);
  }
  if (session_id && Uuid::parse(*session_id)) PARLINO_TRY(discard_capture_recovery(*session_id));
  return {};
}

Result<void> HistoryStore::clear_history_for_account(std::optional<std::string_view> account) const {
  if (!account) return clear_history_all();
  return clear_rows(*this, account_visible_predicate("history", "?1", ""), account);
}

Result<void> HistoryStore::clear_history_all() const { return clear_rows(*this, "TRUE", std::nullopt); }

Result<void> HistoryStore::delete_assistant_history_entry(std::string_view id,
                                                          std::optional<std::string_view> account) const {
  if (id.empty()) return fail("assistant history id is required");
  auto connection = PARLINO_TRY(connect());
  auto remove = PARLINO_TRY(connection.prepare("DELETE FROM assistant_history WHERE id = ?1 AND account IS ?2"));
  PARLINO_TRY(remove.bind_all(id, account));
  PARLINO_TRY(remove.run());
  if (connection.changes() != 1) return fail("saved answer does not exist");
  return {};
}

}  // namespace parlino::history
