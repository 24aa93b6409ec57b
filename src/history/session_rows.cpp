// History rows of recordings that end outside the voice-finish commit, and their failure details.
#include "history/durability_support.h"
#include "history/external.h"
#include "history/recovery.h"
#include "history/store.h"

namespace parlino::history {

Result<void> HistoryStore::finalize_session(std::string_view recording_id, std::string_view raw_text,
                                            std::string_view clean_text, std::string_view target_app,
                                            std::string_view delivery_method, std::string_view status) const {
  PruneResult pruned;
  {
    auto connection = PARLINO_TRY(connect());
    auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
    if (PARLINO_TRY(durability::retention_keeps_nothing(connection))) return {};
    if (PARLINO_TRY(recovery::capture_discarded(connection, recording_id))) return {};
    // An insert or an update rather than one upsert: SQLite 3.40 lets an upsert's update override the
    // "OR IGNORE" of the summary triggers it fires.
    auto existing = PARLINO_TRY(connection.prepare("SELECT 1 FROM history WHERE session_id=?1"));
    PARLINO_TRY(existing.bind_all(recording_id));
    const bool exists = PARLINO_TRY(existing.step());
    auto write = PARLINO_TRY(connection.prepare(
        exists ? "UPDATE history SET raw_text = ?2, clean_text = ?3, target_app = ?4, delivery_method = ?5, "
                 "status = ?6 WHERE session_id = ?1"
               : "INSERT INTO history (session_id, raw_text, clean_text, target_app, delivery_method, status, "
                 "created_at, duration_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0)"));
    if (exists)
      PARLINO_TRY(write.bind_all(recording_id, raw_text, clean_text, target_app, delivery_method, status));
    else
      PARLINO_TRY(write.bind_all(recording_id, raw_text, clean_text, target_app, delivery_method, status,
                                 durability::history_timestamp()));
    PARLINO_TRY(write.run());
    if (delivery_method == "assistant_draft") {
      auto source = PARLINO_TRY(connection.prepare("UPDATE history SET source='assistant_draft' WHERE session_id=?1"));
      PARLINO_TRY(source.bind_all(recording_id));
      PARLINO_TRY(source.run());
    }
    pruned = PARLINO_TRY(prune(*finishing_guards_, connection, PARLINO_TRY(read_retention(connection))));
    PARLINO_TRY(transaction.commit());
  }
  external::invalidate_cleanup_context_recordings(pruned.session_ids);
  remove_audio_files(recordings_dir_, pruned.audio_paths);
  return {};
}

Result<void> HistoryStore::set_session_failure(std::string_view recording_id, std::string_view stage,
                                               std::string_view code, std::string_view message) const {
  auto connection = PARLINO_TRY(connect());
  auto update = PARLINO_TRY(connection.prepare(
      "UPDATE history SET processing_stage = ?2, error_code = ?3, error_message = ?4 WHERE session_id = ?1"));
  PARLINO_TRY(update.bind_all(recording_id, stage, code, message));
  PARLINO_TRY(update.run());
  if (connection.changes() == 0) return fail("history session does not exist");
  return {};
}

}  // namespace parlino::history
