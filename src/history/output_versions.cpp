/*
 * Keeps the texts produced for a history entry as separate versions, together with the version
 * selected for display. initialize prepares the schema and turns older entries into a first
 * version each. New results go through append, which checks the mode, inserts the version and
 * selects it; record_output_version finds the entry by session and wraps that in a transaction.
 * attach_batch is the reading side and merges versions, view state and recording choice into JSON
 * rows. The history and recording_owners tables must exist before initialize runs, because it adds
 * columns to both.
 */
#include "history/output_versions.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/time.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "history/decoration.h"
#include "history/settings.h"
#include "history/store.h"
#include "output_mode/languages.h"

namespace parlino::history::output_versions {
namespace {

// Nullable, so entries without an operation hold NULL. attach_batch hands out the first five; the
// raw text is not put into the rows.
constexpr std::string_view kHistoryColumns[] = {
    "output_operation_id",  "output_operation_kind",  "output_operation_mode", "output_operation_target_language",
    "output_operation_source_version_id", "output_operation_raw_text",
};

// UNIQUE(history_id, task_id) is the constraint that append names in its ON CONFLICT clause, which
// SQLite rejects without it. Deleting a selected version sets the selection to NULL, and
// attach_batch then falls back to the newest one. SQLite carries out these foreign key actions
// only on connections that have foreign keys switched on.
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

// Entry 7 with raw text "um hello" and clean text "Hello." becomes version 'legacy:7' in
// smart_cleanup mode with the text "Hello.". If its clean text is blank, the mode is raw and the
// text is "um hello". An entry with both texts blank gets no version, only a view state without a
// selection. NOT EXISTS and OR IGNORE leave entries alone that already have versions or a view
// state.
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

// The new output_mode column gives existing recordings 'smart_cleanup', which is wrong for those
// whose entry was kept raw, so they are corrected here.
constexpr std::string_view kRawOwners = R"sql(
UPDATE recording_owners SET output_mode = 'raw'
WHERE EXISTS (SELECT 1 FROM history AS h WHERE h.session_id = recording_owners.session_id AND h.cleanup_strength = 'raw')
)sql";

// Must match the CHECK list in kTables. A name added only here would pass validate_selection and
// then be refused by the insert.
constexpr std::string_view kModeNames[] = {"raw", "raw_translate", "smart_cleanup", "cleanup_translate"};

}  // namespace

Result<ValidSelection> validate_selection(std::string_view mode_name, std::optional<std::string_view> target_language) {
  if (std::find(std::begin(kModeNames), std::end(kModeNames), mode_name) == std::end(kModeNames))
    return fail("invalid history output mode");
  ValidSelection valid{std::string(mode_name), std::nullopt};
  // Returns before the language is looked at, so even an unknown code is accepted and dropped for
  // these two modes.
  if (mode_name == "raw" || mode_name == "smart_cleanup") return valid;
  // An unknown code normalises to nothing and ends in the same error as an absent one.
  if (target_language) valid.target_language = output_mode::normalize_target_language(*target_language);
  if (!valid.target_language) return fail("translation target language is required");
  return valid;
}

Result<bool> append(sqlite::Connection& connection, std::int64_t history_id, std::string_view task_id,
                    std::string_view mode_name, std::optional<std::string_view> target_language,
                    std::string_view raw_text, std::string_view text) {
  // All checks come before the first write, so rejected input leaves the tables unchanged.
  if (utf8::is_blank(task_id)) return fail("history result task id is empty");
  if (utf8::is_blank(text)) return fail("history result text is empty");
  auto valid = PARLINO_TRY(validate_selection(mode_name, target_language));
  // Only the translate modes carry a target language here, so they alone need a source text; raw
  // and smart_cleanup accept a blank one.
  if (valid.target_language && utf8::is_blank(raw_text)) return fail("ASR source text is unavailable");
  const std::string id = Uuid::new_v4().to_string();
  auto insert = PARLINO_TRY(connection.prepare(
      "INSERT INTO history_output_versions (id, history_id, task_id, output_mode, target_language, raw_text, text, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(history_id, task_id) DO NOTHING"));
  PARLINO_TRY(insert.bind_all(id, history_id, task_id, valid.mode_name, valid.target_language, raw_text, text,
                              format_rfc3339(wall_now())));
  PARLINO_TRY(insert.run());
  // The count belongs to the latest statement, so it must be read before the next one runs. A
  // conflict inserts nothing and gives 0.
  if (connection.changes() != 1) return false;
  // The upsert touches only the selection, so an entry's existing show_original and show_audio
  // choices stay as they are.
  auto select = PARLINO_TRY(connection.prepare(
      "INSERT INTO history_view_state (history_id, selected_version_id) VALUES (?1, ?2) "
      "ON CONFLICT(history_id) DO UPDATE SET selected_version_id=excluded.selected_version_id"));
  PARLINO_TRY(select.bind_all(history_id, id));
  PARLINO_TRY(select.run());
  return true;
}

// The column and table steps run on every call and change nothing once done, while the data
// migration is guarded by its setting. The caller should hold a transaction: if a failure left the
// new output_mode column in place, the next run would see it as already present and skip
// kRawOwners.
Result<void> initialize(sqlite::Connection& connection) {
  for (auto column : kHistoryColumns) PARLINO_TRY(ensure_table_column(connection, "history", column, "TEXT"));
  PARLINO_TRY(ensure_table_column(connection, "recording_owners", "entry_kind", "TEXT NOT NULL DEFAULT 'voice'"));
  const bool added_output_mode =
      PARLINO_TRY(ensure_table_column(connection, "recording_owners", "output_mode", "TEXT NOT NULL DEFAULT 'smart_cleanup'"));
  PARLINO_TRY(ensure_table_column(connection, "recording_owners", "target_language", "TEXT"));
  PARLINO_TRY(connection.execute(kTables));
  if (PARLINO_TRY(get_setting(connection, kMigratedKey)) == "1") return {};
  PARLINO_TRY(connection.execute(kMigration));
  // Only when the column was added just now. Otherwise the rows may hold modes chosen for their
  // recordings, which this update would overwrite.
  if (added_output_mode) PARLINO_TRY(connection.execute(kRawOwners));
  // Set last, so the migration counts as done only after its statements succeeded.
  return set_setting(connection, kMigratedKey, "1");
}

Result<void> attach_batch(sqlite::Connection& connection, std::vector<nlohmann::json>& rows) {
  using nlohmann::json;
  if (rows.empty()) return {};
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  std::unordered_map<std::int64_t, std::size_t> position;
  // Every id is checked before any row is changed, so one bad id fails the batch with all rows as
  // they were.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto member = rows[i].is_object() ? rows[i].find("id") : rows[i].end();
    const auto id = member == rows[i].end() ? std::nullopt : entry_id_of(*member);
    if (!id) return fail("history entry id is invalid");
    ids.push_back(*id);
    position[*id] = i;  // a repeated id: the later row receives the data
  }
  // Defaults come first so that each row has the same keys, even when its id has no history entry
  // or a repeated id sends the data to a later row.
  for (auto& row : rows) {
    row["show_original"] = false;
    row["show_audio"] = false;
    row["selected_version_id"] = nullptr;
    row["recording_output_mode"] = "smart_cleanup";
    row["recording_target_language"] = nullptr;
    row["recording_entry_kind"] = "voice";
    for (auto key : {"output_operation_id", "output_operation_kind", "output_operation_mode",
                     "output_operation_target_language", "output_operation_source_version_id"})
      row[key] = nullptr;
    row["output_mode"] = "smart_cleanup";
    row["target_language"] = nullptr;
    row["output_versions"] = json::array();
  }

  // Three rows give "?,?,?". Only the placeholders go into the SQL text and the ids are bound,
  // counting from 1. Each row takes one parameter, so SQLite's limit on bound parameters also
  // limits the batch size.
  std::string placeholders;
  for (std::size_t i = 0; i < ids.size(); ++i) placeholders += i == 0 ? "?" : ",?";
  auto bind_ids = [&](sqlite::Statement& stmt) -> Result<void> {
    for (std::size_t i = 0; i < ids.size(); ++i) PARLINO_TRY(stmt.bind(static_cast<int>(i + 1), ids[i]));
    return {};
  };
  auto optional_json = [](const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); };

  // The saved join accepts a selection only if that version belongs to the same entry. Failing
  // that, the newest version by rowid is taken: with versions at rowids 4 and 9 and no selection,
  // 9 is used. The left joins keep entries that have no view state, owner or version. Without an
  // owner row the recording mode comes from cleanup_strength.
  auto state = PARLINO_TRY(connection.prepare(fmt::format(R"sql(
SELECT h.id, coalesce(view.show_original, 0), coalesce(view.show_audio, 0),
       coalesce(owner.output_mode, CASE WHEN h.cleanup_strength = 'raw' THEN 'raw' ELSE 'smart_cleanup' END),
       owner.target_language, selected.id, selected.output_mode, selected.target_language, selected.raw_text,
       selected.text, coalesce(owner.entry_kind, 'voice'), h.output_operation_id, h.output_operation_kind,
       h.output_operation_mode, h.output_operation_target_language, h.output_operation_source_version_id
FROM history AS h
LEFT JOIN history_view_state AS view ON view.history_id = h.id
LEFT JOIN recording_owners AS owner ON owner.session_id = h.session_id
LEFT JOIN history_output_versions AS saved ON saved.id = view.selected_version_id AND saved.history_id = h.id
LEFT JOIN history_output_versions AS selected ON selected.history_id = h.id AND selected.id = coalesce(saved.id,
  (SELECT newest.id FROM history_output_versions AS newest WHERE newest.history_id = h.id ORDER BY newest.rowid DESC LIMIT 1))
WHERE h.id IN ({}))sql",
                                                          placeholders)));
  PARLINO_TRY(bind_ids(state));
  while (PARLINO_TRY(state.step())) {
    // The lookup cannot miss, because the WHERE clause lets through only ids collected above. The
    // column numbers below follow the SELECT list, where the entry kind stands at 10, after the
    // version's text.
    auto& row = rows[position.at(PARLINO_TRY(state.int64(0)))];
    row["show_original"] = PARLINO_TRY(state.int64(1)) != 0;
    row["show_audio"] = PARLINO_TRY(state.int64(2)) != 0;
    row["recording_output_mode"] = PARLINO_TRY(state.text(3));
    row["recording_target_language"] = optional_json(PARLINO_TRY(state.optional_text(4)));
    row["recording_entry_kind"] = PARLINO_TRY(state.text(10));
    row["output_operation_id"] = optional_json(PARLINO_TRY(state.optional_text(11)));
    row["output_operation_kind"] = optional_json(PARLINO_TRY(state.optional_text(12)));
    row["output_operation_mode"] = optional_json(PARLINO_TRY(state.optional_text(13)));
    row["output_operation_target_language"] = optional_json(PARLINO_TRY(state.optional_text(14)));
    row["output_operation_source_version_id"] = optional_json(PARLINO_TRY(state.optional_text(15)));
    const auto version = PARLINO_TRY(state.optional_text(5));
    // Without a version the row keeps the texts it came with, and its mode and language are those
    // chosen for the recording.
    if (!version) {
      row["output_mode"] = row["recording_output_mode"];
      row["target_language"] = row["recording_target_language"];
      continue;
    }
    const std::string mode = PARLINO_TRY(state.text(6));
    const std::string text = PARLINO_TRY(state.text(9));
    row["selected_version_id"] = *version;
    row["output_mode"] = mode;
    row["target_language"] = optional_json(PARLINO_TRY(state.optional_text(7)));
    row["raw_text"] = PARLINO_TRY(state.text(8));
    row["clean_text"] = text;
    row["display_text"] = text;
    // Only the plain raw mode counts as raw; raw_translate gives "clean" because its text is a
    // translation, not the recognised words.
    row["text_source"] = mode == "raw" ? "raw" : "clean";
  }

  // Entries may be interleaved in this result, but each row's list is filled in rowid order and so
  // still ends up newest first. The list carries no texts; only the selected version's texts reach
  // the row.
  auto versions = PARLINO_TRY(connection.prepare(fmt::format(
      "SELECT history_id, id, task_id, output_mode, target_language, created_at FROM history_output_versions "
      "WHERE history_id IN ({}) ORDER BY rowid DESC",
      placeholders)));
  PARLINO_TRY(bind_ids(versions));
  while (PARLINO_TRY(versions.step())) {
    auto& row = rows[position.at(PARLINO_TRY(versions.int64(0)))];
    auto id = PARLINO_TRY(versions.text(1));
    auto task_id = PARLINO_TRY(versions.text(2));
    auto output_mode = PARLINO_TRY(versions.text(3));
    auto target_language = PARLINO_TRY(versions.optional_text(4));
    auto created_at = PARLINO_TRY(versions.text(5));
    row["output_versions"].push_back(json{{"id", std::move(id)},
                                          {"task_id", std::move(task_id)},
                                          {"output_mode", std::move(output_mode)},
                                          {"target_language", optional_json(std::move(target_language))},
                                          {"created_at", std::move(created_at)}});
  }
  return {};
}

}  // namespace parlino::history::output_versions

namespace parlino::history {

Result<void> HistoryStore::record_output_version(std::string_view session_id, std::string_view task_id,
                                                 std::string_view mode_name,
                                                 std::optional<std::string_view> target_language,
                                                 std::string_view raw_text, std::string_view text) const {
  auto connection = PARLINO_TRY(connect());
  // An immediate transaction takes the write lock before the lookup, so the entry found cannot be
  // deleted by another connection before its version is inserted.
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  auto row = PARLINO_TRY(connection.prepare("SELECT id FROM history WHERE session_id=?1"));
  PARLINO_TRY(row.bind_all(session_id));
  // A session without a history entry is not an error: nothing is stored and the call succeeds.
  // The same goes for a task that already has its version, since append's result is dropped.
  if (PARLINO_TRY(row.step())) {
    const auto history_id = PARLINO_TRY(row.int64(0));
    (void)PARLINO_TRY(output_versions::append(connection, history_id, task_id, mode_name, target_language, raw_text, text));
  }
  return transaction.commit();
}

}  // namespace parlino::history
