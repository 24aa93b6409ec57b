#include "history/indexes.h"

#include <optional>
#include <string_view>
#include <vector>

namespace parlino::history {
namespace {

struct AdditiveIndex {
  std::string_view name;
  std::string_view sql;
};

constexpr AdditiveIndex kAdditiveIndexes[] = {
    // The History list pages in this order.
    {"idx_history_created",
     "CREATE INDEX IF NOT EXISTS idx_history_created ON history(created_at DESC, source DESC, id DESC)"},
    // ON DELETE SET NULL of every deleted output version.
    {"idx_history_view_state_selected",
     "CREATE INDEX IF NOT EXISTS idx_history_view_state_selected ON history_view_state(selected_version_id)"},
    // ON DELETE SET NULL of every deleted assistant message.
    {"idx_assistant_contexts_message_id",
     "CREATE INDEX IF NOT EXISTS idx_assistant_contexts_message_id ON assistant_qa_contexts(message_id)"},
    // Clearing an account's saved answers, and listing them.
    {"idx_assistant_history_account",
     "CREATE INDEX IF NOT EXISTS idx_assistant_history_account ON assistant_history(account, created_at DESC, id "
     "DESC)"},
    // Clearing an account's recordings.
    {"idx_recording_owners_account",
     "CREATE INDEX IF NOT EXISTS idx_recording_owners_account ON recording_owners(account)"},
    // The toolkit's search for the last queued settings change, at every commit of a push: only the
    // queued payloads that name settings (an applied or discarded row's payload is empty).
    {"idx_productivity_settings",
     "CREATE INDEX IF NOT EXISTS idx_productivity_settings ON productivity_operations(account, sequence) "
     "WHERE instr(payload_json,'\"settings\"')>0"},
};

}  // namespace

Result<void> ensure_additive_indexes(sqlite::Connection& connection) {
  auto present =
      PARLINO_TRY(connection.prepare("SELECT EXISTS (SELECT 1 FROM sqlite_schema WHERE type = 'index' AND name = ?1)"));
  std::vector<std::string_view> missing;
  for (const auto& index : kAdditiveIndexes) {
    PARLINO_TRY(present.reset());
    PARLINO_TRY(present.bind(1, index.name));
    PARLINO_TRY(present.step());
    if (PARLINO_TRY(present.int64(0)) == 0) missing.push_back(index.sql);
  }
  if (missing.empty()) return {};
  // All in one commit, the caller's when it holds a transaction: each index created on its own was a
  // commit, and a wait for the disk, of its own.
  std::optional<sqlite::Transaction> transaction;
  if (connection.is_autocommit()) transaction.emplace(PARLINO_TRY(sqlite::Transaction::immediate(connection)));
  for (const auto sql : missing) PARLINO_TRY(connection.execute(sql));
  return transaction ? transaction->commit() : Result<void>();
}

}  // namespace parlino::history
