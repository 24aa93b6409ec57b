// Deleting one entry or saved answer, and clearing an account's or every account's history.
#include <fmt/format.h>

#include "core/uuid.h"
#include "history/entries.h"
#include "history/external.h"
#include "history/store.h"

namespace parlino::history {
namespace {

// The non-empty texts of the first column.
Result<std::vector<std::string>> collect(sqlite::Connection& connection, const std::string& sql,
                                         std::optional<std::string_view> account) {
  auto stmt = PARLINO_TRY(connection.prepare(sql));
  if (stmt.parameter_count() > 0) PARLINO_TRY(stmt.bind(1, account));
  std::vector<std::string> out;
  while (PARLINO_TRY(stmt.step())) {
    auto value = PARLINO_TRY(stmt.optional_text(0));
    if (value && !value->empty()) out.push_back(std::move(*value));
  }
  return out;
}

Result<void> run(sqlite::Connection& connection, const std::string& sql, std::optional<std::string_view> account) {
  auto stmt = PARLINO_TRY(connection.prepare(sql));
  if (stmt.parameter_count() > 0) PARLINO_TRY(stmt.bind(1, account));
  return stmt.run();
}

// Clears the rows `where` selects (bound to ?1 = account, when it names it).
Result<void> clear_rows(const HistoryStore& store, const std::string& where, const std::string& owners,
                        const std::string& answers, std::optional<std::string_view> account) {
  std::vector<std::string> audio_paths;
  std::vector<std::string> session_ids;
  {
    auto connection = PARLINO_TRY(store.connect());
    auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
    audio_paths = PARLINO_TRY(collect(connection, "SELECT audio_path FROM history" + where, account));
    session_ids = PARLINO_TRY(collect(connection, "SELECT session_id FROM history" + where, account));
    PARLINO_TRY(run(connection, owners, account));
    PARLINO_TRY(run(connection, "DELETE FROM history" + where, account));
    PARLINO_TRY(run(connection, answers, account));
    PARLINO_TRY(transaction.commit());
  }
  external::invalidate_cleanup_context_recordings(session_ids);
  HistoryStore::remove_audio_files(store.recordings_dir(), audio_paths);
  return {};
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
  return clear_rows(*this, " WHERE " + account_visible_predicate("history", "?1", ""),
                    "UPDATE recording_owners SET discarded=1 WHERE account=?1 AND session_id IN "
                    "(SELECT session_id FROM history WHERE session_id IS NOT NULL)",
                    "DELETE FROM assistant_history WHERE account IS ?1", account);
}

Result<void> HistoryStore::clear_history_all() const {
  PARLINO_TRY(external::clear_pending_recordings_for_account(*this, std::nullopt));
  return clear_rows(*this, "", "UPDATE recording_owners SET discarded=1", "DELETE FROM assistant_history",
                    std::nullopt);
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
