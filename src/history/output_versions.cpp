#include "history/output_versions.h"

#include <algorithm>

#include "core/time.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "history/settings.h"
#include "history/store.h"
#include "output_mode.h"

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

constexpr std::string_view kModeNames[] = {"raw", "raw_translate", "smart_cleanup", "cleanup_translate"};

}  // namespace

Result<ValidSelection> validate_selection(std::string_view mode_name, std::optional<std::string_view> target_language) {
  if (std::find(std::begin(kModeNames), std::end(kModeNames), mode_name) == std::end(kModeNames))
    return fail("invalid history output mode");
  ValidSelection valid{std::string(mode_name), std::nullopt};
  if (mode_name == "raw" || mode_name == "smart_cleanup") return valid;
  if (target_language) valid.target_language = output_mode::normalize_target_language(*target_language);
  if (!valid.target_language) return fail("translation target language is required");
  return valid;
}

Result<bool> append(sqlite::Connection& connection, std::int64_t history_id, std::string_view task_id,
                    std::string_view mode_name, std::optional<std::string_view> target_language,
                    std::string_view raw_text, std::string_view text) {
  if (utf8::is_blank(task_id)) return fail("history result task id is empty");
  if (utf8::is_blank(text)) return fail("history result text is empty");
  auto valid = PARLINO_TRY(validate_selection(mode_name, target_language));
  if (valid.target_language && utf8::is_blank(raw_text)) return fail("ASR source text is unavailable");
  const std::string id = Uuid::new_v4().to_string();
  auto insert = PARLINO_TRY(connection.prepare(
      "INSERT INTO history_output_versions (id, history_id, task_id, output_mode, target_language, raw_text, text, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(history_id, task_id) DO NOTHING"));
  PARLINO_TRY(insert.bind_all(id, history_id, task_id, valid.mode_name, valid.target_language, raw_text, text,
                              format_rfc3339(wall_now())));
  PARLINO_TRY(insert.run());
  if (connection.changes() != 1) return false;
  auto select = PARLINO_TRY(connection.prepare(
      "INSERT INTO history_view_state (history_id, selected_version_id) VALUES (?1, ?2) "
      "ON CONFLICT(history_id) DO UPDATE SET selected_version_id=excluded.selected_version_id"));
  PARLINO_TRY(select.bind_all(history_id, id));
  PARLINO_TRY(select.run());
  return true;
}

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

Result<void> record(const HistoryStore& store, std::string_view recording_id, std::string_view task_id,
                    std::string_view mode_name, std::optional<std::string_view> target_language,
                    std::string_view raw_text, std::string_view text) {
  auto connection = PARLINO_TRY(store.connect());
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  auto row = PARLINO_TRY(connection.prepare("SELECT id FROM history WHERE session_id=?1"));
  PARLINO_TRY(row.bind_all(recording_id));
  if (!PARLINO_TRY(row.step())) return fail("the recording has no history entry");
  const auto history_id = PARLINO_TRY(row.int64(0));
  if (!PARLINO_TRY(append(connection, history_id, task_id, mode_name, target_language, raw_text, text)))
    return fail("the task already has an output version");
  return transaction.commit();
}

}  // namespace parlino::history::output_versions
