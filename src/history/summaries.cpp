/*
 * Keeps one summary row per history row, and totals per account built from those rows, so that the
 * list and the statistics need not scan the history. Triggers on the history and its side tables
 * recompute the summary rows they touch, and triggers on the summary rows carry each difference
 * into the totals. `ensure` rebuilds stale tables empty; `backfill_step` then adds the existing
 * rows in batches, newest first, while the triggers take new writes. Text measures may lag:
 * `fill_text_units` stores them, and `statistics` measures what is still open. The readers expect
 * `ensure` to have set the tables up.
 */
#include "history/summaries.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "history/derived_tables.h"
#include "history/entries.h"

namespace parlino::history::summaries {
namespace {

// Raised whenever the layout or the meaning of the tables below changes: files with another
// version are rebuilt.
constexpr DerivedTables kSummaries{"summary", "history_summary_meta", "history_summary_", 2};

// A NULL in `text_units` means "not measured yet", not zero; the partial pending index holds just
// those rows, so finding them costs nothing once all are measured. `account` is NULL for a row no
// account sees, and such rows stay out of both account indexes. `quarter` runs from 0 to 95 within
// a UTC day. The total tables declare their keys NOT NULL, so the statements that fill them have
// to filter NULLs out first.
constexpr std::string_view kTables = R"sql(
CREATE TABLE history_summary_rows (
  history_id INTEGER PRIMARY KEY,
  account TEXT,
  counted INTEGER,
  day INTEGER,
  quarter INTEGER,
  target_app TEXT,
  duration_ms INTEGER,
  category TEXT,
  text_units INTEGER
);
CREATE INDEX idx_history_summary_rows_account ON history_summary_rows(account, history_id) WHERE account IS NOT NULL;
CREATE INDEX idx_history_summary_rows_pending ON history_summary_rows(history_id) WHERE text_units IS NULL;
CREATE TABLE history_summary_accounts (
  account TEXT PRIMARY KEY,
  entries INTEGER NOT NULL,
  text_units INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE history_summary_days (
  account TEXT NOT NULL,
  day INTEGER NOT NULL,
  entries INTEGER NOT NULL,
  PRIMARY KEY (account, day)
) WITHOUT ROWID;
CREATE TABLE history_summary_quarters (
  account TEXT NOT NULL,
  day INTEGER NOT NULL,
  quarter INTEGER NOT NULL,
  entries INTEGER NOT NULL,
  text_units INTEGER NOT NULL,
  PRIMARY KEY (account, day, quarter)
) WITHOUT ROWID;
CREATE INDEX idx_history_summary_quarters_quarter ON history_summary_quarters(account, quarter, day);
CREATE TABLE history_summary_apps (
  account TEXT NOT NULL,
  target_app TEXT NOT NULL,
  entries INTEGER NOT NULL,
  PRIMARY KEY (account, target_app)
) WITHOUT ROWID;
CREATE INDEX idx_history_summary_rows_category ON history_summary_rows(account, category, history_id)
  WHERE account IS NOT NULL;
CREATE TABLE history_summary_listed (
  account TEXT NOT NULL,
  category TEXT NOT NULL,
  entries INTEGER NOT NULL,
  PRIMARY KEY (account, category)
) WITHOUT ROWID;
)sql";

// One integer row; a rebuild moves it on, at least to the time in milliseconds, so that a row lost
// or damaged does not start again at a value a page may still hold.
constexpr std::string_view kRevision = R"sql(
CREATE TABLE IF NOT EXISTS history_summary_revision (revision INTEGER NOT NULL);
CREATE TEMP TABLE history_summary_revision_kept AS
  SELECT max(ifnull(max(CASE WHEN typeof(revision) = 'integer' THEN revision END), 0) + 1,
             CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)) AS revision
  FROM history_summary_revision;
DELETE FROM history_summary_revision;
INSERT INTO history_summary_revision (revision) SELECT revision FROM temp.history_summary_revision_kept;
DROP TABLE temp.history_summary_revision_kept;
)sql";

// The revision table is not dropped: it only ever grows, across rebuilds too.
constexpr std::string_view kDrop = R"sql(
DROP TABLE IF EXISTS history_summary_rows;
DROP TABLE IF EXISTS history_summary_accounts;
DROP TABLE IF EXISTS history_summary_days;
DROP TABLE IF EXISTS history_summary_quarters;
DROP TABLE IF EXISTS history_summary_apps;
DROP TABLE IF EXISTS history_summary_listed;
DROP TABLE IF EXISTS history_summary_backfill;
)sql";

// Tables whose every change moves the list's revision.
constexpr std::string_view kListedTables[] = {"history", "recording_owners", "history_text_transforms",
                                              "history_output_versions", "history_view_state", "assistant_history"};
// Each word serves twice in `triggers()`: as the SQL event and as the end of the trigger's name.
constexpr std::string_view kRevisionEvents[] = {"INSERT", "UPDATE", "DELETE"};

// The 21 are seven groups of insert, delete and update triggers: history, owners, transforms,
// versions, view state, listed totals and summary rows. The revision triggers add 6 * 3 = 18,
// which makes 39. `state_of` compares this with the schema, so a trigger added to `triggers()`
// without raising the number would make the tables look stale at every check.
constexpr std::size_t kTriggerCount = 21 + std::size(kListedTables) * std::size(kRevisionEvents);



// What one history row `h` contributes: the account that sees it (the page's visibility rule),
// whether it counts in the statistics, its UTC day and quarter hour, application, duration and the
// list's category.
// Seconds are floored so that instants before 1970 fall in the right day.
constexpr std::string_view kDerived = R"sql(
CASE WHEN h.source IS NULL OR h.source = 'assistant_draft' THEN NULL
     WHEN h.source = 'text_transform' THEN
       (SELECT transform.account FROM history_text_transforms AS transform WHERE transform.history_id = h.id)
     ELSE (SELECT owner.account FROM recording_owners AS owner
           WHERE owner.session_id = h.session_id AND owner.discarded = 0) END,
coalesce(h.status = 'completed' AND h.source <> 'text_transform' AND h.source <> 'assistant_draft'
         AND EXISTS (SELECT 1 FROM recording_owners AS owner
                     WHERE owner.session_id = h.session_id AND owner.discarded = 0 AND owner.account IS NOT NULL), 0),
(CAST(strftime('%s', h.created_at) AS INTEGER) - ((CAST(strftime('%s', h.created_at) AS INTEGER) % 86400) + 86400) % 86400) / 86400,
(((CAST(strftime('%s', h.created_at) AS INTEGER) % 86400) + 86400) % 86400) / 900,
h.target_app,
h.duration_ms,
CASE WHEN h.source IS NULL OR h.source = 'assistant_draft' THEN NULL
     WHEN h.source = 'text_transform' THEN 'transform'
     WHEN (SELECT owner.entry_kind FROM recording_owners AS owner WHERE owner.session_id = h.session_id)
          = 'translation_shortcut' THEN 'translation'
     WHEN coalesce(
       (SELECT v.output_mode FROM history_view_state AS view JOIN history_output_versions AS v
          ON v.id = view.selected_version_id AND v.history_id = h.id WHERE view.history_id = h.id),
       (SELECT v.output_mode FROM history_output_versions AS v WHERE v.history_id = h.id ORDER BY v.rowid DESC LIMIT 1),
       (SELECT owner.output_mode FROM recording_owners AS owner WHERE owner.session_id = h.session_id),
       CASE WHEN h.cleanup_strength = 'raw' THEN 'raw' ELSE 'smart_cleanup' END) IN ('raw_translate', 'cleanup_translate')
     THEN 'translation' ELSE 'voice' END
)sql";

// Recomputes the summary row of the history row whose id is {0} (an SQL expression).
std::string derive(std::string_view id) {
  // It only updates: where no summary row exists yet, as for an old row during the backfill,
  // nothing happens and `backfill_step` later reads the then current values. As for the day
  // arithmetic, an instant one second before 1970 is -1: its second of the day is (-1 % 86400 +
  // 86400) % 86400 = 86399, so the day is (-1 - 86399) / 86400 = -1 and the quarter 86399 / 900 =
  // 95. A plain division would have put it on day 0.
  return fmt::format(
      "UPDATE history_summary_rows SET (account, counted, day, quarter, target_app, duration_ms, category) = "
      "(SELECT {1} FROM history AS h WHERE h.id = {0}) WHERE history_id = {0};",
      id, kDerived);
}

// The aggregates follow the summary rows: a counted row is added on insert, taken away on delete,
// and an update takes the old row away and adds the new one.
std::string add_row(std::string_view row) {
  // Every statement tests `counted` itself, because the update trigger fires when either the old
  // or the new row counts and then runs both halves. Units not measured yet add 0, which lets
  // `statistics` add them later without counting them twice. A row with an unreadable date has a
  // NULL day: it counts for the account and the application, but in no day or quarter.
  return fmt::format(R"sql(
INSERT INTO history_summary_accounts (account, entries, text_units, duration_ms)
  SELECT {0}.account, 1, ifnull({0}.text_units, 0), ifnull({0}.duration_ms, 0) WHERE {0}.counted
  ON CONFLICT (account) DO UPDATE SET entries = entries + 1, text_units = text_units + excluded.text_units,
    duration_ms = duration_ms + excluded.duration_ms;
INSERT INTO history_summary_days (account, day, entries)
  SELECT {0}.account, {0}.day, 1 WHERE {0}.counted AND {0}.day IS NOT NULL
  ON CONFLICT (account, day) DO UPDATE SET entries = entries + 1;
INSERT INTO history_summary_quarters (account, day, quarter, entries, text_units)
  SELECT {0}.account, {0}.day, {0}.quarter, 1, ifnull({0}.text_units, 0) WHERE {0}.counted AND {0}.day IS NOT NULL
  ON CONFLICT (account, day, quarter) DO UPDATE SET entries = entries + 1, text_units = text_units + excluded.text_units;
INSERT INTO history_summary_apps (account, target_app, entries)
  SELECT {0}.account, {0}.target_app, 1 WHERE {0}.counted AND {0}.target_app IS NOT NULL
  ON CONFLICT (account, target_app) DO UPDATE SET entries = entries + 1;
)sql",
                     row);
}

// Mirrors `add_row` and has to subtract exactly what that added, so a change to one needs the same
// change in the other. A NULL day or application matches nothing under `=`, just as the insert
// skipped it.
std::string remove_row(std::string_view row) {
  // Each total is lowered first and then deleted if it reached zero. The deletion matters to the
  // readers: `statistics` takes the number of rows in the application table as the number of
  // applications used, so a row left at 0 would still be counted.
  return fmt::format(R"sql(
UPDATE history_summary_accounts SET entries = entries - 1, text_units = text_units - ifnull({0}.text_units, 0),
    duration_ms = duration_ms - ifnull({0}.duration_ms, 0)
  WHERE {0}.counted AND account = {0}.account;
DELETE FROM history_summary_accounts WHERE {0}.counted AND account = {0}.account AND entries = 0;
UPDATE history_summary_days SET entries = entries - 1 WHERE {0}.counted AND account = {0}.account AND day = {0}.day;
DELETE FROM history_summary_days WHERE {0}.counted AND account = {0}.account AND day = {0}.day AND entries = 0;
UPDATE history_summary_quarters SET entries = entries - 1, text_units = text_units - ifnull({0}.text_units, 0)
  WHERE {0}.counted AND account = {0}.account AND day = {0}.day AND quarter = {0}.quarter;
DELETE FROM history_summary_quarters
  WHERE {0}.counted AND account = {0}.account AND day = {0}.day AND quarter = {0}.quarter AND entries = 0;
UPDATE history_summary_apps SET entries = entries - 1
  WHERE {0}.counted AND account = {0}.account AND target_app = {0}.target_app;
DELETE FROM history_summary_apps
  WHERE {0}.counted AND account = {0}.account AND target_app = {0}.target_app AND entries = 0;
)sql",
                     row);
}

// The list's totals per account and category follow the rows' account and category.
std::string add_listed(std::string_view row) {
  // The NULL tests are needed here although the insert trigger has them too: the update trigger
  // fires on any change of account or category, so the new values may be NULL, which the table
  // does not accept. `counted` plays no part: a text transform with an account is listed under
  // 'transform' but is not in the statistics.
  return fmt::format(
      "INSERT INTO history_summary_listed (account, category, entries) SELECT {0}.account, {0}.category, 1 "
      "WHERE {0}.account IS NOT NULL AND {0}.category IS NOT NULL "
      "ON CONFLICT (account, category) DO UPDATE SET entries = entries + 1;",
      row);
}

std::string remove_listed(std::string_view row) {
  // With a NULL account or category both statements match nothing, so a row that was not listed
  // before needs no test of its own.
  return fmt::format(
      "UPDATE history_summary_listed SET entries = entries - 1 WHERE account = {0}.account AND category = {0}.category;"
      "DELETE FROM history_summary_listed WHERE account = {0}.account AND category = {0}.category AND entries = 0;",
      row);
}

// Builds the script that creates all triggers. They work in two layers: those on the source tables
// only touch `history_summary_rows`, and those on that table maintain the totals. Plain CREATE
// TRIGGER is used, so the names have to be free when the script runs, and all of them begin with
// `history_summary_`, by which `state_of` counts them.
std::string triggers() {
  // A template for the history row of an owner's session, filled with NEW or OLD below; it is not
  // a compile-time constant, hence `fmt::runtime`. If the session has no history row yet, the
  // subquery is NULL, `history_id = NULL` matches nothing and the owner's change has no effect
  // until the history row arrives.
  const std::string owner_row = "(SELECT id FROM history WHERE session_id = {}.session_id)";
  std::string sql;
  // The row goes in bare and is derived in a second statement. While bare, its `counted` is NULL,
  // so the insert triggers on the summary rows skip it, and the update made by `derive` is what
  // adds it to the totals.
  sql += fmt::format(
      "CREATE TRIGGER history_summary_history_insert AFTER INSERT ON history BEGIN "
      "INSERT OR IGNORE INTO history_summary_rows (history_id) VALUES (NEW.id); {} END;\n",
      derive("NEW.id"));
  // Deleting the summary row is enough: its own delete triggers take it out of the totals, using
  // the stored values rather than the history row that is already gone.
  sql += "CREATE TRIGGER history_summary_history_delete AFTER DELETE ON history BEGIN "
         "DELETE FROM history_summary_rows WHERE history_id = OLD.id; END;\n";
  // The column list has to name each history column that `kDerived` or the text measure reads; a
  // column missing here would leave the summary at its old value. A changed id drops the row under
  // the old id. A changed text only resets the units to NULL, since measuring it needs a function
  // that a plain connection may not have registered. The INSERT OR IGNORE also brings in a row the
  // backfill has not reached yet.
  sql += fmt::format(
      "CREATE TRIGGER history_summary_history_update AFTER UPDATE OF id, created_at, clean_text, target_app, "
      "session_id, source, status, duration_ms, cleanup_strength ON history BEGIN "
      "DELETE FROM history_summary_rows WHERE history_id = OLD.id AND OLD.id IS NOT NEW.id; "
      "INSERT OR IGNORE INTO history_summary_rows (history_id) VALUES (NEW.id); "
      "UPDATE history_summary_rows SET text_units = NULL WHERE history_id = NEW.id "
      "AND OLD.clean_text IS NOT NEW.clean_text; {} END;\n",
      derive("NEW.id"));
  sql += fmt::format("CREATE TRIGGER history_summary_owner_insert AFTER INSERT ON recording_owners BEGIN {} END;\n",
                     derive(fmt::format(fmt::runtime(owner_row), "NEW")));
  // The trigger runs after the owner is gone, so the recomputed row loses the account and the
  // count that came from it, and the totals follow.
  sql += fmt::format("CREATE TRIGGER history_summary_owner_delete AFTER DELETE ON recording_owners BEGIN {} END;\n",
                     derive(fmt::format(fmt::runtime(owner_row), "OLD")));
  // Both the old and the new session are recomputed: if `session_id` changes, one history row
  // loses its owner and another may gain it. When it stays the same, the second pass finds the
  // same values again.
  sql += fmt::format(
      "CREATE TRIGGER history_summary_owner_update AFTER UPDATE OF session_id, account, discarded, entry_kind, "
      "output_mode ON recording_owners "
      "BEGIN {} {} END;\n",
      derive(fmt::format(fmt::runtime(owner_row), "OLD")), derive(fmt::format(fmt::runtime(owner_row), "NEW")));
  // For a text transform the account comes from this table and not from the session's owner, so
  // the history row may be written first and become visible only when its transform row follows.
  sql += fmt::format(
      "CREATE TRIGGER history_summary_transform_insert AFTER INSERT ON history_text_transforms BEGIN {} END;\n",
      derive("NEW.history_id"));
  sql += fmt::format(
      "CREATE TRIGGER history_summary_transform_delete AFTER DELETE ON history_text_transforms BEGIN {} END;\n",
      derive("OLD.history_id"));
  sql += fmt::format(
      "CREATE TRIGGER history_summary_transform_update AFTER UPDATE OF history_id, account ON history_text_transforms "
      "BEGIN {} {} END;\n",
      derive("OLD.history_id"), derive("NEW.history_id"));
  // Versions influence only the category, through their output mode. Without a selected version
  // the one with the highest rowid decides, so inserting a version can move an entry from 'voice'
  // to 'translation'.
  sql += fmt::format("CREATE TRIGGER history_summary_version_insert AFTER INSERT ON history_output_versions BEGIN {} END;\n",
                     derive("NEW.history_id"));
  sql += fmt::format("CREATE TRIGGER history_summary_version_delete AFTER DELETE ON history_output_versions BEGIN {} END;\n",
                     derive("OLD.history_id"));
  // `id` is in the list because the view state refers to a version by it: a new id can break or
  // make the match with the selected version.
  sql += fmt::format(
      "CREATE TRIGGER history_summary_version_update AFTER UPDATE OF id, history_id, output_mode ON "
      "history_output_versions BEGIN {} {} END;\n",
      derive("OLD.history_id"), derive("NEW.history_id"));
  sql += fmt::format("CREATE TRIGGER history_summary_view_insert AFTER INSERT ON history_view_state BEGIN {} END;\n",
                     derive("NEW.history_id"));
  sql += fmt::format("CREATE TRIGGER history_summary_view_delete AFTER DELETE ON history_view_state BEGIN {} END;\n",
                     derive("OLD.history_id"));
  // Selecting another version changes the category when the two versions differ in whether they
  // translate.
  sql += fmt::format(
      "CREATE TRIGGER history_summary_view_update AFTER UPDATE OF history_id, selected_version_id ON "
      "history_view_state BEGIN {} {} END;\n",
      derive("OLD.history_id"), derive("NEW.history_id"));
  sql += fmt::format(
      "CREATE TRIGGER history_summary_listed_insert AFTER INSERT ON history_summary_rows "
      "WHEN NEW.account IS NOT NULL AND NEW.category IS NOT NULL BEGIN {} END;\n",
      add_listed("NEW"));
  sql += fmt::format(
      "CREATE TRIGGER history_summary_listed_delete AFTER DELETE ON history_summary_rows "
      "WHEN OLD.account IS NOT NULL AND OLD.category IS NOT NULL BEGIN {} END;\n",
      remove_listed("OLD"));
  // `derive` assigns account and category each time, so this trigger's UPDATE OF matches even when
  // neither differs; the WHEN condition keeps such updates from rewriting the totals. IS NOT is
  // used because `<>` would give NULL, and no firing, for a change from or to NULL.
  sql += fmt::format(
      "CREATE TRIGGER history_summary_listed_update AFTER UPDATE OF account, category ON history_summary_rows "
      "WHEN OLD.account IS NOT NEW.account OR OLD.category IS NOT NEW.category BEGIN {} {} END;\n",
      remove_listed("OLD"), add_listed("NEW"));
  // These triggers watch every column, including the ones the summary ignores, since the list
  // shows more than is summarized, such as the raw text. They fire once per row, so a statement
  // that changes five rows raises the revision by five; only the difference from an earlier value
  // means something.
  for (auto table : kListedTables)
    for (auto event : kRevisionEvents)
      sql += fmt::format(
          "CREATE TRIGGER history_summary_revision_{0}_{1} AFTER {1} ON {0} BEGIN "
          "UPDATE history_summary_revision SET revision = revision + 1; END;\n",
          table, event);
  sql += fmt::format(
      "CREATE TRIGGER history_summary_rows_insert AFTER INSERT ON history_summary_rows WHEN NEW.counted BEGIN {} END;\n",
      add_row("NEW"));
  sql += fmt::format(
      "CREATE TRIGGER history_summary_rows_delete AFTER DELETE ON history_summary_rows WHEN OLD.counted BEGIN {} END;\n",
      remove_row("OLD"));
  // There is no column list, so a change of `text_units` alone reaches the totals too. Example: an
  // account has 5 entries and 100 units, and one row goes from NULL to 12 units. Removing the old
  // row gives 4 and 100, adding the new one 5 and 112.
  sql += fmt::format(
      "CREATE TRIGGER history_summary_rows_update AFTER UPDATE ON history_summary_rows "
      "WHEN OLD.counted OR NEW.counted BEGIN {} {} END;\n",
      remove_row("OLD"), add_row("NEW"));
  return sql;
}

// What `state_of` found: `Stale` needs a rebuild, `WithoutQuarterIndex` only an index,
// `Backfilling` is sound but still lacks older rows, and `Current` is complete.
enum class State { Stale, WithoutQuarterIndex, Backfilling, Current };

// Checks from the schema outward: tables are read only once their presence is known, because
// preparing a statement on a missing table would be an error and not an answer. It changes
// nothing, so it can be called inside or outside a transaction.
Result<State> state_of(sqlite::Connection& connection) {
  auto schema = PARLINO_TRY(connection.prepare(
      "SELECT (SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger' "
      "AND name LIKE 'history\\_summary\\_%' ESCAPE '\\'), "
      "(SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND name = 'idx_history_summary_quarters_quarter'), "
      "(SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'history_summary_backfill'), "
      "(SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'history_summary_revision')"));
  PARLINO_TRY(schema.step());
  // Dropping a table also drops its triggers, so one lost summary table or source table shows here
  // as a lower count.
  if (PARLINO_TRY(schema.int64(0)) != static_cast<std::int64_t>(kTriggerCount)) return State::Stale;
  const bool indexed = PARLINO_TRY(schema.int64(1)) != 0;
  const bool backfilling = PARLINO_TRY(schema.int64(2)) != 0;
  if (PARLINO_TRY(schema.int64(3)) != 1) return State::Stale;
  if (!PARLINO_TRY(kSummaries.at_version(connection))) return State::Stale;
  // `list_revision` reads a single integer and the triggers add 1 to it; an empty table would
  // swallow those updates, and a text value would not count on from where it was. For an empty
  // table the count is 0, which makes the condition false.
  if (PARLINO_TRY(connection.single_int64("SELECT COUNT(*) = 1 AND typeof(max(revision)) = 'integer' "
                                          "FROM history_summary_revision")) == 0)
    return State::Stale;
  // This has to come before the comparison of row counts below: during a backfill the summary has
  // fewer rows than the history, and the comparison would throw away the progress by calling it
  // stale.
  if (backfilling) {
    if (PARLINO_TRY(connection.single_int64("SELECT COUNT(*) = 1 AND typeof(max(upto)) = 'integer' "
                                            "FROM history_summary_backfill")) == 0)
      return State::Stale;
    return State::Backfilling;
  }
  // A writer that went around the triggers (or a copy of the tables from elsewhere) shows as a
  // different number of rows.
  if (PARLINO_TRY(connection.single_int64("SELECT (SELECT COUNT(*) FROM history) = "
                                          "(SELECT COUNT(*) FROM history_summary_rows)")) == 0)
    return State::Stale;
  // Summaries written before the index on quarter hours get it without a rebuild.
  return indexed ? State::Current : State::WithoutQuarterIndex;
}

// Drops the tables of an earlier layout and creates them empty with their triggers, for the rebuild.
Result<void> create_empty(sqlite::Connection& connection) {
  // The order matters: the tables must exist before the triggers on them are created, and the old
  // tables must be gone before the plain CREATE TABLE statements run.
  PARLINO_TRY(connection.execute(kDrop));
  PARLINO_TRY(connection.execute(kTables));
  PARLINO_TRY(connection.execute(kRevision));
  PARLINO_TRY(connection.execute(triggers()));
  // With an empty history there is nothing to backfill and the state is current at once. Going on
  // would fail, as `max(id)` of no rows is NULL and `upto` is declared NOT NULL.
  if (PARLINO_TRY(connection.single_int64("SELECT EXISTS (SELECT 1 FROM history)")) == 0) return {};
  // The newest row the backfill still has to add.
  return connection.execute(
      "CREATE TABLE history_summary_backfill (upto INTEGER NOT NULL);"
      "INSERT INTO history_summary_backfill (upto) SELECT max(id) FROM history;");
}

}  // namespace

// ?1 is the page size, ?2 the number of rows to skip and ?3 the account; a size of 20 with 40
// skipped gives the 41st to 60th newest entries. The inner query pages through the index on
// account and id, so only the page's own rows are read from the history. The outer ORDER BY is
// needed because IN keeps no order. A NULL account matches nothing, and during a backfill older
// entries are still absent.
const std::string_view kPageQuery =
    "SELECT id, created_at, raw_text, clean_text, target_app, delivery_method, session_id, status, duration_ms, "
    "error_code, CASE WHEN audio_path IS NOT NULL AND audio_path != '' THEN 1 ELSE 0 END, retry_raw_text, source, "
    "processing_stage FROM history WHERE id IN (SELECT history_id FROM history_summary_rows "
    "WHERE account = ?3 ORDER BY history_id DESC LIMIT ?1 OFFSET ?2) ORDER BY id DESC";

// Returns true only when the tables are complete; false means that a backfill is still under way,
// which also holds right after a rebuild over a history with rows. A caller that gets false goes
// on with `backfill_step`.
Result<bool> ensure(sqlite::Connection& connection) {
  State state = State::Stale;
  // Leaves the state it saw in `state`, so that it is known afterwards without a second look when
  // no rebuild was needed.
  const auto stale = [&state](sqlite::Connection& c) -> Result<bool> {
    state = PARLINO_TRY(state_of(c));
    return state == State::Stale;
  };
  // After a rebuild the state seen by the lambda is out of date: it is now `Backfilling`, or
  // `Current` if the history is empty.
  if (PARLINO_TRY(kSummaries.rebuild_if_stale(connection, stale, create_empty)))
    state = PARLINO_TRY(state_of(connection));
  // `native_voice_days` names this index with INDEXED BY, and SQLite refuses to prepare such a
  // statement when the index is missing, so it has to exist before the state may be called
  // current.
  if (state == State::WithoutQuarterIndex) {
    PARLINO_TRY(
        connection.execute("CREATE INDEX IF NOT EXISTS idx_history_summary_quarters_quarter "
                           "ON history_summary_quarters(account, quarter, day)"));
    state = State::Current;
  }
  return state == State::Current;
}

// Rebuilds without looking at the state first. The tables are empty afterwards and fill up through
// `backfill_step`.
Result<void> reset(sqlite::Connection& connection) { return kSummaries.rebuild(connection, create_empty); }

// Rows at or below `upto` are added newest first. A row the triggers added meanwhile (written,
// changed or given a reused id since the reset) is current already and is kept as it is; a row
// deleted meanwhile is gone from `history` too.
Result<Backfill> backfill_step(sqlite::Connection& connection, std::int64_t rows) {
  // The write lock is taken before the state is read, so that no other connection can finish the
  // backfill, reset the tables or move `upto` between the check and the writes below.
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  // `Complete` says only that there is no backfill to carry on. Stale tables give it as well;
  // recognizing and rebuilding those is up to `ensure`.
  if (PARLINO_TRY(state_of(connection)) != State::Backfilling) return Backfill::Complete;
  const std::int64_t upto = PARLINO_TRY(connection.single_int64("SELECT upto FROM history_summary_backfill"));
  // Stays at the minimum when no row is left at or below `upto`, which makes the range below open
  // downward.
  std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  bool last = true;
  {
    // The batch is measured in rows and not in ids, so gaps left by deleted entries do not make it
    // smaller. The block ends the statement, which is stepped only once, before the table is
    // dropped further down: SQLite does not drop a table while a read is pending on the same
    // connection.
    auto batch = PARLINO_TRY(connection.prepare(
        "SELECT COUNT(*), min(id) FROM (SELECT id FROM history WHERE id <= ?1 ORDER BY id DESC LIMIT ?2)"));
    PARLINO_TRY(batch.bind_all(upto, rows));
    PARLINO_TRY(batch.step());
    const std::int64_t count = PARLINO_TRY(batch.int64(0));
    if (count > 0) lowest = PARLINO_TRY(batch.int64(1));
    // With ids 1 to 250 and `rows` 100, the steps cover 250-151, 150-51 and 50-1; the third finds
    // only 50 rows and is the last. With exactly 200 rows a third step finds none and finishes.
    // The second condition also keeps `lowest - 1` below from overflowing. With `rows` 0 the range
    // stays open downward, so that one step adds all that is left.
    last = count < rows || lowest == std::numeric_limits<std::int64_t>::min();
  }
  {
    // With their units, so that the insert trigger counts them once; a text that is not text stays
    // unknown, as `fill_text_units` leaves it.
    PARLINO_TRY(register_dictated_text_units(connection));
    auto add = PARLINO_TRY(connection.prepare(fmt::format(
        "INSERT OR IGNORE INTO history_summary_rows (history_id, account, counted, day, quarter, target_app, "
        "duration_ms, category, text_units) SELECT h.id, {}, CASE WHEN typeof(h.clean_text) = 'text' "
        "THEN dictated_text_units(h.clean_text) END FROM history AS h WHERE h.id BETWEEN ?1 AND ?2",
        kDerived)));
    PARLINO_TRY(add.bind_all(lowest, upto));
    PARLINO_TRY(add.run());
  }
  // Dropping the table is what ends the backfill: `state_of` and `rows_complete` both go by its
  // existence.
  if (last) {
    PARLINO_TRY(connection.execute("DROP TABLE history_summary_backfill"));
  } else {
    auto next = PARLINO_TRY(connection.prepare("UPDATE history_summary_backfill SET upto = ?1"));
    PARLINO_TRY(next.bind(1, lowest - 1));
    PARLINO_TRY(next.run());
  }
  // The added rows and the moved `upto` become visible together. If a step fails before this,
  // neither is kept and the next call does the same batch again.
  PARLINO_TRY(transaction.commit());
  return last ? Backfill::Finished : Backfill::Progressed;
}

// Looks only for the backfill's table, which makes it cheap enough to ask before each read. It is
// also true where no summaries exist at all, so the answer means something only after `ensure`.
Result<bool> rows_complete(sqlite::Connection& connection) {
  return PARLINO_TRY(connection.single_int64("SELECT NOT EXISTS (SELECT 1 FROM sqlite_schema WHERE type = 'table' "
                                             "AND name = 'history_summary_backfill')")) != 0;
}

// Two equal values mean that no listed table changed in between. Storing text units does not move
// it, since `history_summary_rows` is not one of the watched tables.
Result<std::int64_t> list_revision(sqlite::Connection& connection) {
  return connection.single_int64("SELECT revision FROM history_summary_revision");
}

// The category 'all' sums the account's categories; any other value has to match a stored one.
// Without an account, or with no entries, the sum is NULL and becomes 0. During a backfill only
// the rows added so far are included.
Result<std::int64_t> listed_total(sqlite::Connection& connection, std::optional<std::string_view> account,
                                  std::string_view category) {
  auto stmt = PARLINO_TRY(connection.prepare(
      "SELECT ifnull(SUM(entries), 0) FROM history_summary_listed WHERE account = ?1 AND (?2 = 'all' OR category = ?2)"));
  PARLINO_TRY(stmt.bind_all(account, category));
  PARLINO_TRY(stmt.step());
  return stmt.int64(0);
}

// A row whose text is not of type text stays NULL for good, so this can still be true after
// `fill_text_units`; a loop that waits for false might not end.
Result<bool> text_units_pending(sqlite::Connection& connection) {
  return PARLINO_TRY(connection.single_int64("SELECT EXISTS (SELECT 1 FROM history_summary_rows INDEXED BY "
                                             "idx_history_summary_rows_pending WHERE text_units IS NULL)")) != 0;
}

// Measures all pending texts first and writes afterwards, because each write takes its row out of
// the very index the query walks. It opens no transaction of its own: within one held by the
// caller, the texts read and the units written belong to the same state.
Result<void> fill_text_units(sqlite::Connection& connection) {
  std::vector<std::pair<std::int64_t, std::int64_t>> units;
  {
    auto pending = PARLINO_TRY(connection.prepare(
        "SELECT r.history_id, h.clean_text FROM history_summary_rows AS r INDEXED BY idx_history_summary_rows_pending "
        "JOIN history AS h ON h.id = r.history_id WHERE r.text_units IS NULL"));
    while (PARLINO_TRY(pending.step())) {
      // A row whose text is not text stays unknown; a reader that needs it fails as the measure does.
      if (pending.column_type(1) != sqlite::Type::Text) continue;
      units.emplace_back(PARLINO_TRY(pending.int64(0)),
                         static_cast<std::int64_t>(dictated_text_units(PARLINO_TRY(pending.text(1)))));
    }
  }
  // The update trigger on the summary rows brings each number into the account and quarter totals,
  // so nothing else has to be written here.
  auto update = PARLINO_TRY(connection.prepare("UPDATE history_summary_rows SET text_units = ?2 WHERE history_id = ?1"));
  for (const auto& [id, count] : units) {
    PARLINO_TRY(update.reset());
    PARLINO_TRY(update.bind_all(id, count));
    PARLINO_TRY(update.run());
  }
  return {};
}

// Reads ready totals and adds what is still unmeasured. Without an account every comparison is
// with NULL, and all numbers come out as 0. The members named after characters hold the units of
// `dictated_text_units`.
Result<nlohmann::json> statistics(sqlite::Connection& connection, std::optional<std::string_view> account) {
  auto totals = PARLINO_TRY(connection.prepare(
      "SELECT ifnull((SELECT entries FROM history_summary_accounts WHERE account = ?1), 0), "
      "ifnull((SELECT text_units FROM history_summary_accounts WHERE account = ?1), 0), "
      "(SELECT COUNT(*) FROM history_summary_apps WHERE account = ?1), "
      "ifnull((SELECT duration_ms FROM history_summary_accounts WHERE account = ?1), 0)"));
  PARLINO_TRY(totals.bind_all(account));
  PARLINO_TRY(totals.step());
  const std::int64_t total_entries = PARLINO_TRY(totals.int64(0));
  std::int64_t total_units = PARLINO_TRY(totals.int64(1));
  const std::int64_t target_apps = PARLINO_TRY(totals.int64(2));
  const std::int64_t total_duration = PARLINO_TRY(totals.int64(3));

  // Today's local date covers parts of at most three UTC days; each quarter hour lies wholly on
  // one local date.
  auto today = PARLINO_TRY(connection.prepare(
      "SELECT ifnull(SUM(entries), 0), ifnull(SUM(text_units), 0) FROM history_summary_quarters "
      "WHERE account = ?1 AND day BETWEEN ?2 - 1 AND ?2 + 1 "
      "AND date(day * 86400 + quarter * 900, 'unixepoch', 'localtime') = date('now', 'localtime')"));
  // The local date is read as if it were a UTC date, which gives its day number: for 1970-01-02,
  // 2440588.5 - 2440587.5 = 1. The query takes one day to either side. At UTC+2, for example,
  // local today begins at 22:00 UTC of the day before, so quarters 88 to 95 of that day belong to
  // it and the date comparison picks them out.
  auto today_day =
      PARLINO_TRY(connection.single_int64("SELECT CAST(julianday(date('now', 'localtime')) - 2440587.5 AS INTEGER)"));
  PARLINO_TRY(today.bind_all(account, today_day));
  PARLINO_TRY(today.step());
  const std::int64_t today_entries = PARLINO_TRY(today.int64(0));
  std::int64_t today_units = PARLINO_TRY(today.int64(1));

  // Rows whose units are not stored yet are measured here.
  auto pending = PARLINO_TRY(connection.prepare(
      "SELECT h.clean_text, r.day IS NOT NULL AND date(r.day * 86400 + r.quarter * 900, 'unixepoch', 'localtime') = "
      "date('now', 'localtime') FROM history_summary_rows AS r INDEXED BY idx_history_summary_rows_pending "
      "JOIN history AS h ON h.id = r.history_id WHERE r.text_units IS NULL AND r.counted AND r.account = ?1"));
  PARLINO_TRY(pending.bind_all(account));
  while (PARLINO_TRY(pending.step())) {
    // These rows are already in the entry counts and went into the unit totals as 0, so adding
    // their units here counts them once. A stored value that is not text makes the whole call fail
    // instead of giving a total that is too low.
    const auto units = static_cast<std::int64_t>(dictated_text_units(PARLINO_TRY(pending.text(0))));
    total_units += units;
    if (PARLINO_TRY(pending.int64(1)) != 0) today_units += units;
  }

  nlohmann::json stats = nlohmann::json::object();
  stats["total_entries"] = total_entries;
  stats["total_characters"] = total_units;
  stats["target_apps"] = target_apps;
  stats["today_characters"] = today_units;
  stats["today_entries"] = today_entries;
  stats["total_duration_ms"] = total_duration;
  return stats;
}

namespace {

// Days whose both ends lie in [1971-01-01, 2038-01-01) UTC. There SQLite's 'localtime' is the C
// library's local calendar time of the instant, which the code below reads itself; SQLite maps
// other years to others, so days outside go through SQL.
constexpr std::int64_t kFirstNativeDay = 365;
// 2037-12-31: 68 years of 365 days since 1970 plus 17 leap days is 24837 for 2038-01-01, less one.
// Both limits are bound to the native query as the range to take and to `kActivityQuery` as the
// range to leave out, so each day is read by exactly one of them.
constexpr std::int64_t kLastNativeDay = 24836;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // lets one formula give the day within the year. Example 1970-01-01: the year becomes 1969, era
  // 4, year 369 of the era, day 306 of the year; 369 * 365 + 92 - 3 + 306 = 135080, and 4 * 146097
  // + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The text has the form of SQLite's `date()`, since both end up as keys of the same map in
// `activity_days`; another format would split one date into two entries. Example: 11017 + 719468 =
// 730485 is day 0 of era 5, which gives 2000-03-01.
std::string civil_date(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  // The terms take out the leap days before dividing. On the last day of an era, 146096, this is
  // (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would be 146000 / 365 = 400, a
  // year that the era does not have.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

// What 'localtime' adds to the instant `t`: its local calendar time read as UTC, minus `t`.
Result<std::int64_t> local_offset(std::int64_t t) {
  // Summer time is included, as the offset is that of this one instant. With local time two hours
  // ahead of UTC, `t` = 0 reads as 02:00 on 1970-01-01 and the result is 7200; behind UTC it is
  // negative.
  const auto seconds = static_cast<std::time_t>(t);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return fail("local time unavailable");
  return days_from_civil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                         static_cast<unsigned>(local.tm_mday)) * 86400 +
         local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec - t;
}

// C++ division rounds toward zero; this rounds down, so that -1 / 86400 gives day -1 and not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Local days from the UTC days, for the days outside the native range and for the questions: a day
// whose offset stays one multiple of 15 minutes all day moves the quarters past local midnight to
// the neighbouring date; any other day (a change of offset) takes the local date of each quarter.
// The days drive the join to the quarters (CROSS JOIN): with statistics of ANALYZE the planner
// would otherwise read every quarter of the account.
constexpr std::string_view kActivityQuery = R"sql(
WITH days AS MATERIALIZED (
  SELECT day, entries,
         CAST(strftime('%s', day * 86400, 'unixepoch', 'localtime') AS INTEGER) - day * 86400 AS o1,
         CAST(strftime('%s', day * 86400 + 86399, 'unixepoch', 'localtime') AS INTEGER) - (day * 86400 + 86399) AS o2
  FROM history_summary_days WHERE account = ?1 AND (day < ?2 OR day > ?3)),
steady AS (
  SELECT day, o1 AS o, entries,
         CASE WHEN o1 > 0 THEN (SELECT ifnull(SUM(q.entries), 0) FROM history_summary_quarters AS q
                                WHERE q.account = ?1 AND q.day = days.day AND q.quarter >= 96 - o1 / 900)
              WHEN o1 < 0 THEN (SELECT ifnull(SUM(q.entries), 0) FROM history_summary_quarters AS q
                                WHERE q.account = ?1 AND q.day = days.day AND q.quarter < (0 - o1) / 900)
              ELSE 0 END AS moved
  FROM days WHERE o1 = o2 AND o1 % 900 = 0),
voice AS (
  SELECT date(day * 86400, 'unixepoch') AS activity_day, entries - moved AS voice_count FROM steady
  WHERE entries > moved
  UNION ALL
  SELECT date((day + CASE WHEN o > 0 THEN 1 ELSE -1 END) * 86400, 'unixepoch'), moved FROM steady WHERE moved > 0
  UNION ALL
  SELECT date(q.day * 86400 + q.quarter * 900, 'unixepoch', 'localtime'), q.entries
  FROM days CROSS JOIN history_summary_quarters AS q ON q.account = ?1 AND q.day = days.day
  WHERE NOT (days.o1 = days.o2 AND days.o1 % 900 = 0))
SELECT activity_day, SUM(voice_count), SUM(assistant_count) FROM (
  SELECT activity_day, voice_count, 0 AS assistant_count FROM voice
  UNION ALL
  SELECT date(created_at, 'localtime') AS activity_day, 0 AS voice_count, COUNT(*) AS assistant_count
  FROM assistant_qa_messages WHERE role = 'user' GROUP BY activity_day)
WHERE activity_day IS NOT NULL GROUP BY activity_day ORDER BY activity_day
)sql";

// The zeros matter: `dates[...]` creates an entry on first use, and the counts are then added to
// it.
struct Counts {
  std::int64_t voice = 0;
  std::int64_t assistant = 0;
};

// The native range's days, with the same rules as the query above: the days and their offsets in
// one pass, the quarters moved past local midnight in one indexed read per offset, and the
// quarters of days whose offset changes one by one.
Result<void> native_voice_days(sqlite::Connection& connection, std::string_view account,
                               std::map<std::string, Counts>& dates) {
  // One UTC day of the account. `offset` is the one at the start of the day, and `moved` is the
  // number of entries whose local date is the neighbouring one; both are used only when `steady`
  // is true, otherwise each quarter is placed by itself.
  struct Day {
    std::int64_t day;
    std::int64_t entries;
    std::int64_t offset;
    std::int64_t moved;
    bool steady;
  };
  std::vector<Day> days;
  std::vector<std::int64_t> offsets;
  {
    // The order by day is needed: `find_day` searches by halves, and the first and last elements
    // bound the reads of the quarters.
    auto stmt = PARLINO_TRY(connection.prepare(
        "SELECT day, entries FROM history_summary_days WHERE account = ?1 AND day BETWEEN ?2 AND ?3 ORDER BY day"));
    PARLINO_TRY(stmt.bind_all(account, kFirstNativeDay, kLastNativeDay));
    while (PARLINO_TRY(stmt.step())) {
      const std::int64_t day = PARLINO_TRY(stmt.int64(0));
      const std::int64_t o1 = PARLINO_TRY(local_offset(day * 86400));
      const std::int64_t o2 = PARLINO_TRY(local_offset(day * 86400 + 86399));
      // Compares the offsets of the day's first and last second. An offset of 5:45 hours, 20700
      // seconds, is 23 whole quarters and passes; a day on which it goes from 3600 to 7200 does
      // not.
      const bool steady = o1 == o2 && o1 % 900 == 0;
      const std::int64_t entries = PARLINO_TRY(stmt.int64(1));
      days.push_back({day, entries, o1, 0, steady});
      // At offset 0 no quarter crosses midnight, so no read is needed. A place with summer time
      // usually leaves two offsets here, so the linear search is short.
      if (steady && o1 != 0 && std::find(offsets.begin(), offsets.end(), o1) == offsets.end()) offsets.push_back(o1);
    }
  }
  if (days.empty()) return {};
  // Returns a pointer into `days`, which stays valid because the vector no longer grows from here
  // on.
  auto find_day = [&](std::int64_t day) -> Day* {
    auto it = std::lower_bound(days.begin(), days.end(), day, [](const Day& d, std::int64_t v) { return d.day < v; });
    return it != days.end() && it->day == day ? &*it : nullptr;
  };
  // "+day" keeps the day range off the index: with statistics of ANALYZE the planner would skip
  // through it over every account and quarter.
  for (const std::int64_t offset : offsets) {
    auto stmt = PARLINO_TRY(connection.prepare(
        offset > 0 ? "SELECT day, SUM(entries) FROM history_summary_quarters INDEXED BY "
                     "idx_history_summary_quarters_quarter WHERE account = ?1 AND quarter >= ?2 "
                     "AND +day BETWEEN ?3 AND ?4 GROUP BY day"
                   : "SELECT day, SUM(entries) FROM history_summary_quarters INDEXED BY "
                     "idx_history_summary_quarters_quarter WHERE account = ?1 AND quarter < ?2 "
                     "AND +day BETWEEN ?3 AND ?4 GROUP BY day"));
    // At offset 7200 the limit is 96 - 8 = 88: quarters from 22:00 UTC on fall on the next local
    // date. At -18000 it is 20: quarters before 05:00 UTC fall on the date before. The day range
    // spans all days read, including those with another offset.
    PARLINO_TRY(stmt.bind_all(account, offset > 0 ? 96 - offset / 900 : (0 - offset) / 900, days.front().day,
                              days.back().day));
    while (PARLINO_TRY(stmt.step())) {
      Day* day = find_day(PARLINO_TRY(stmt.int64(0)));
      // Because of that range, the result also holds days of other offsets, summed with the wrong
      // limit. Without this comparison, the read for winter time would overwrite the number found
      // for summer days.
      if (day && day->steady && day->offset == offset) day->moved = PARLINO_TRY(stmt.int64(1));
    }
  }
  std::optional<sqlite::Statement> quarters;
  for (const Day& day : days) {
    if (day.steady) {
      // Example: 10 entries with 3 moved at offset 7200 give 7 for the day's own date and 3 for
      // the next. The tests for zero keep dates without any entry out of the map, as in the SQL
      // query.
      if (day.entries > day.moved) dates[civil_date(day.day)].voice += day.entries - day.moved;
      if (day.moved > 0) dates[civil_date(day.day + (day.offset > 0 ? 1 : -1))].voice += day.moved;
      continue;
    }
    if (!quarters)
      quarters = PARLINO_TRY(connection.prepare(
          "SELECT quarter, entries FROM history_summary_quarters WHERE account = ?1 AND day = ?2"));
    // A statement that has been stepped has to be reset before SQLite accepts new values for it;
    // it is prepared once and serves all unsteady days.
    PARLINO_TRY(quarters->reset());
    PARLINO_TRY(quarters->bind_all(account, day.day));
    while (PARLINO_TRY(quarters->step())) {
      // The start of the quarter stands for all of it. On a day when the offset goes from 3600 to
      // 7200 at 01:00 UTC, quarter 0 is still placed with 3600, while quarter 88, at 22:00 UTC,
      // gets 7200 and falls on the next date.
      const std::int64_t t = day.day * 86400 + PARLINO_TRY(quarters->int64(0)) * 900;
      const std::int64_t local = t + PARLINO_TRY(local_offset(t));
      dates[civil_date(floor_div(local, 86400))].voice += PARLINO_TRY(quarters->int64(1));
    }
  }
  return {};
}

}  // namespace

// Merges the two sources by local date and returns only dates with some activity, without filling
// gaps. Without an account no voice entries are found and only the assistant's messages are
// counted; those are not filtered by account.
Result<nlohmann::json> activity_days(sqlite::Connection& connection, std::optional<std::string_view> account) {
  std::map<std::string, Counts> dates;
  if (account) PARLINO_TRY(native_voice_days(connection, *account, dates));
  auto stmt = PARLINO_TRY(connection.prepare(kActivityQuery));
  PARLINO_TRY(stmt.bind_all(account, kFirstNativeDay, kLastNativeDay));
  while (PARLINO_TRY(stmt.step())) {
    // Adding is needed, not assigning: the date may already exist from the native days, for
    // instance when the query brings the assistant's count for it, or an entry moved across the
    // edge of the native range.
    auto& counts = dates[std::string(PARLINO_TRY(stmt.text(0)))];
    counts.voice += PARLINO_TRY(stmt.int64(1));
    counts.assistant += PARLINO_TRY(stmt.int64(2));
  }
  // Members placed directly: an initializer list would build each pair as an array first.
  auto days = nlohmann::json::array();
  auto& list = days.get_ref<nlohmann::json::array_t&>();
  list.reserve(dates.size());
  // The map is ordered by its keys, and dates written year first sort as text in order of time, so
  // the array runs from the oldest date to the newest.
  for (auto& [date, counts] : dates) {
    auto& day = list.emplace_back(nlohmann::json::value_t::object).get_ref<nlohmann::json::object_t&>();
    day.emplace("date", date);
    day.emplace("voice", counts.voice);
    day.emplace("assistant", counts.assistant);
    day.emplace("total", counts.voice + counts.assistant);
  }
  return days;
}

}  // namespace parlino::history::summaries
