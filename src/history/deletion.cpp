// Deleting one entry or saved answer, and clearing an account's or every account's history.
#include <chrono>

#include <fmt/format.h>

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

// The last step of a clear: the account's recordings whose entries are gone, and its saved answers.
Result<void> clear_leftovers(sqlite::Connection& connection, std::optional<std::string_view> account,
                             const Bounds& bounds) {
  if (account) {
    auto owners = PARLINO_TRY(connection.prepare(
        "UPDATE recording_owners SET discarded=1 WHERE account=?1 AND discarded=0 AND session_id IN "
        "(SELECT session_id FROM history WHERE session_id IS NOT NULL AND id <= ?2)"));
    PARLINO_TRY(owners.bind_all(*account, bounds.entries));
    PARLINO_TRY(owners.run());
    auto answers = PARLINO_TRY(connection.prepare("DELETE FROM assistant_history WHERE account IS ?1 AND rowid <= ?2"));
    PARLINO_TRY(answers.bind_all(*account, bounds.answers));
    return answers.run();
  }
  auto owners = PARLINO_TRY(connection.prepare("UPDATE recording_owners SET discarded=1 WHERE discarded=0 AND rowid <= ?1"));
  PARLINO_TRY(owners.bind_all(bounds.owners));
  PARLINO_TRY(owners.run());
  auto answers = PARLINO_TRY(connection.prepare("DELETE FROM assistant_history WHERE rowid <= ?1"));
  PARLINO_TRY(answers.bind_all(bounds.answers));
  return answers.run();
}

// Clears the entries `where` selects (with ?1 bound to the account) newest first, a batch per
// transaction, then what is left in a last one, and settles the search index. Only what existed
// when the clear began goes: an entry, a recording or an answer saved meanwhile stays.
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
  const std::string select = fmt::format(
      "SELECT id, audio_path, session_id FROM history WHERE id <= ?2 AND {} ORDER BY id DESC LIMIT ?3", where);
  batched_deletion::Pace pace;
  for (std::int64_t upto = bounds.entries;;) {
    auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
    const auto started = std::chrono::steady_clock::now();
    auto rows = PARLINO_TRY(connection.prepare(select));
    PARLINO_TRY(rows.bind_all(account, upto, pace.entries()));
    const auto batch = PARLINO_TRY(batched_deletion::read(rows));
    if (batch.ids.empty()) {
      PARLINO_TRY(clear_leftovers(connection, account, bounds));
      PARLINO_TRY(transaction.commit());
      store.settle_search_index();
      return {};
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
  PARLINO_TRY(external::clear_pending_recordings_for_account(*this, account));
  return clear_rows(*this, account_visible_predicate("history", "?1", ""), account);
}

Result<void> HistoryStore::clear_history_all() const {
  PARLINO_TRY(external::clear_pending_recordings_for_account(*this, std::nullopt));
  return clear_rows(*this, "TRUE", std::nullopt);
}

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
