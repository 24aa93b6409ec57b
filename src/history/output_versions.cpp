#include "history/output_versions.h"

#include "history/settings.h"
#include "history/store.h"

namespace parlino::history::output_versions {
namespace {

constexpr std::string_view kHistoryColumns[] = {
    "output_operation_id",  "output_operation_kind",  "output_operation_mode", "output_operation_target_language",
    "output_operation_source_version_id", "output_operation_raw_text",
};

constexpr std::string_view kTables = R"sql(
CREATE TABLE IF NOT EXISTS history_output_versions (
  id TEXT PRIMARY KEY,
  history_id INTEGER NOT NULL REFERENCES history(id) ON DELETE CASCADE,
  task_id TEXT NOT NULL,
  output_mode TEXT NOT NULL CHECK(output_mode IN ('raw','raw_translate','smart_cleanup','cleanup_translate')),
  target_language TEXT,
  raw_text TEXT NOT NULL,
  text TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE(history_id, task_id)
);
CREATE INDEX IF NOT EXISTS idx_history_output_versions_entry ON history_output_versions(history_id, created_at, id);
CREATE TABLE IF NOT EXISTS history_view_state (
  history_id INTEGER PRIMARY KEY REFERENCES history(id) ON DELETE CASCADE,
  show_original INTEGER NOT NULL DEFAULT 0,
  show_audio INTEGER NOT NULL DEFAULT 0,
  selected_version_id TEXT REFERENCES history_output_versions(id) ON DELETE SET NULL
);
)sql";

constexpr std::string_view kMigration = R"sql(
INSERT INTO history_output_versions (id, history_id, task_id, output_mode, target_language, raw_text, text, created_at)
SELECT 'legacy:' || h.id, h.id, 'legacy:' || h.id,
       CASE WHEN h.cleanup_strength = 'raw' OR trim(h.clean_text) = '' THEN 'raw' ELSE 'smart_cleanup' END,
       NULL, h.raw_text,
       CASE WHEN trim(h.clean_text) <> '' THEN h.clean_text ELSE h.raw_text END,
       h.created_at
FROM history AS h
WHERE (trim(h.raw_text) <> '' OR trim(h.clean_text) <> '')
  AND NOT EXISTS (SELECT 1 FROM history_output_versions AS v WHERE v.history_id = h.id);
INSERT OR IGNORE INTO history_view_state (history_id, selected_version_id)
SELECT h.id, (SELECT v.id FROM history_output_versions AS v WHERE v.history_id = h.id ORDER BY v.rowid DESC LIMIT 1)
FROM history AS h;
)sql";

constexpr std::string_view kRawOwners = R"sql(
UPDATE recording_owners SET output_mode = 'raw'
WHERE EXISTS (SELECT 1 FROM history AS h WHERE h.session_id = recording_owners.session_id AND h.cleanup_strength = 'raw')
)sql";

}  // namespace

Result<void> initialize(sqlite::Connection& connection) {
  for (auto column : kHistoryColumns) PARLINO_TRY(ensure_table_column(connection, "history", column, "TEXT"));
  PARLINO_TRY(ensure_table_column(connection, "recording_owners", "entry_kind", "TEXT NOT NULL DEFAULT 'voice'"));
  const bool added_output_mode =
      PARLINO_TRY(ensure_table_column(connection, "recording_owners", "output_mode", "TEXT NOT NULL DEFAULT 'smart_cleanup'"));
  PARLINO_TRY(ensure_table_column(connection, "recording_owners", "target_language", "TEXT"));
  PARLINO_TRY(connection.execute(kTables));
  if (PARLINO_TRY(get_setting(connection, kMigratedKey)) == "1") return {};
  PARLINO_TRY(connection.execute(kMigration));
  if (added_output_mode) PARLINO_TRY(connection.execute(kRawOwners));
  return set_setting(connection, kMigratedKey, "1");
}

}  // namespace parlino::history::output_versions
