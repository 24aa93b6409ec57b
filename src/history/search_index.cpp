#include "history/search_index.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "history/derived_tables.h"

namespace parlino::history::search_index {
namespace {

// Raised whenever the documents or the triggers change: files with another version are rebuilt.
constexpr DerivedTables kIndex{"search index", "history_search_meta", "history_search_", 4};
constexpr std::size_t kTriggerCount = 9;

// The distinct searched values of the entry `h`, one per line (NULLs left out, as LIKE matches none).
constexpr std::string_view kValues = R"sql((SELECT group_concat(value, char(10)) FROM (
  SELECT h.raw_text AS value UNION SELECT h.clean_text UNION SELECT h.retry_raw_text UNION SELECT h.target_app
  UNION SELECT t.transform_name FROM history_text_transforms AS t WHERE t.history_id = h.id
  UNION SELECT v.text FROM history_output_versions AS v WHERE v.history_id = h.id
  UNION SELECT v.raw_text FROM history_output_versions AS v WHERE v.history_id = h.id)))sql";

// `sql` with the capitals `from` to `to` in lower case.
std::string lower_sql(std::string sql, char from, char to) {
  for (char c = from; c <= to; ++c) sql = fmt::format("replace({}, '{}', '{}')", sql, c, static_cast<char>(c - 'A' + 'a'));
  return sql;
}

// The document of the entry `h`: its values with ASCII capitals in lower case, as LIKE folds them,
// and no other letter (`lower` folds more where an ICU library replaces it, as another program
// writing the file may). Half the letters in a subquery: one nesting of 26 overflows the parser.
const std::string& document() {
  static const std::string sql =
      fmt::format("(SELECT {} FROM (SELECT {} AS d))", lower_sql("d", 'N', 'Z'), lower_sql(std::string(kValues), 'A', 'M'));
  return sql;
}

// The grams of a document `texts` of `history_search`: every character and every two adjacent
// ones, separated by spaces. The tokenizer of `history_search_grams` splits a gram only at a space
// or an ASCII control character (a line break among them), into grams the document has anyway.
// The text is read in chunks of 64 characters (and the next one), as the position of a character
// costs a walk from the start of its text.
const std::string& grams() {
  static const std::string sql =
      "(WITH RECURSIVE chunk(s, at) AS (SELECT substr(texts, 1, 65), 1 UNION ALL "
      "SELECT substr(texts, at + 64, 65), at + 64 FROM chunk WHERE at + 64 <= length(texts)) "
      "SELECT group_concat(substr(s, i.key + 1, 1) || ' ' || substr(s, i.key + 1, 2), ' ') FROM chunk, "
      "json_each('[' || substr(replace(hex(zeroblob(min(64, length(s)))), '00', ',0'), 2) || ']') AS i)";
  return sql;
}

// Removes the document of the entry `id` and its grams, when `also` holds. The grams are taken
// from the document: the table keeps no text to take them from.
std::string remove(std::string_view id, std::string_view also = "TRUE") {
  return fmt::format(
      "INSERT INTO history_search_grams (history_search_grams, rowid, grams) SELECT 'delete', rowid, {2} "
      "FROM history_search WHERE rowid = {0} AND {1}; "
      "DELETE FROM history_search WHERE rowid = {0} AND {1};",
      id, also, grams());
}

// Writes the document of the entry `id` and its grams anew (none when the entry is gone), when
// `also` holds and the document differs from the one the index holds (a new output version with
// the entry's own texts leaves it as it was). Within a trigger, changes() counts the trigger's
// last statement: the grams follow a document just written.
std::string refresh(std::string_view id, std::string_view also = "TRUE") {
  const std::string differs =
      fmt::format("{} AND texts IS NOT (SELECT {} FROM history AS h WHERE h.id = {})", also, document(), id);
  return fmt::format(
      "DELETE FROM history_search_gone WHERE id = {0} AND {2}; {3}"
      "INSERT INTO history_search (rowid, texts) SELECT h.id, {1} FROM history AS h WHERE h.id = {0} AND {2} "
      "AND NOT EXISTS (SELECT 1 FROM history_search WHERE rowid = {0}); "
      "INSERT INTO history_search_grams (rowid, grams) SELECT rowid, {4} FROM history_search "
      "WHERE rowid = {0} AND {2} AND changes() > 0;",
      id, document(), also, remove(id, differs), grams());
}

// True when one of `columns` differs between OLD and NEW.
std::string changed(std::initializer_list<std::string_view> columns) {
  std::string any;
  for (auto column : columns) any += fmt::format("{0}OLD.{1} IS NOT NEW.{1}", any.empty() ? "" : " OR ", column);
  return any;
}

// A deleted entry's document stays, its id noted in `history_search_gone`: a candidate without
// an entry is no match, and an entry written later under the same id refreshes it. The rows of an
// entry's cascade leave its document alone.
std::string triggers() {
  std::string sql;
  sql += fmt::format("CREATE TRIGGER history_search_history_insert AFTER INSERT ON history BEGIN {} END;\n",
                     refresh("NEW.id"));
  sql += fmt::format(
      "CREATE TRIGGER history_search_history_update AFTER UPDATE OF id, raw_text, clean_text, retry_raw_text, "
      "target_app ON history WHEN {} BEGIN {} {} END;\n",
      changed({"id", "raw_text", "clean_text", "retry_raw_text", "target_app"}),
      remove("OLD.id", "OLD.id IS NOT NEW.id"), refresh("NEW.id"));
  sql += "CREATE TRIGGER history_search_history_delete AFTER DELETE ON history BEGIN "
         "INSERT OR IGNORE INTO history_search_gone (id) VALUES (OLD.id); END;\n";
  struct Child {
    std::string_view table, name, columns;
    std::initializer_list<std::string_view> values;
  };
  for (const Child& child : {Child{"history_text_transforms", "transform", "history_id, transform_name",
                                   {"history_id", "transform_name"}},
                             Child{"history_output_versions", "version", "history_id, text, raw_text",
                                   {"history_id", "text", "raw_text"}}}) {
    sql += fmt::format("CREATE TRIGGER history_search_{}_insert AFTER INSERT ON {} BEGIN {} END;\n", child.name,
                       child.table, refresh("NEW.history_id"));
    sql += fmt::format("CREATE TRIGGER history_search_{}_update AFTER UPDATE OF {} ON {} WHEN {} BEGIN {} {} END;\n",
                       child.name, child.columns, child.table, changed(child.values),
                       refresh("OLD.history_id", "OLD.history_id IS NOT NEW.history_id"), refresh("NEW.history_id"));
    sql += fmt::format("CREATE TRIGGER history_search_{}_delete AFTER DELETE ON {} WHEN EXISTS (SELECT 1 FROM history "
                       "WHERE id = OLD.history_id) BEGIN {} END;\n",
                       child.name, child.table, refresh("OLD.history_id"));
  }
  return sql;
}

enum class State { Unavailable, Stale, Filling, Current };

Result<State> state_of(sqlite::Connection& connection) {
  if (PARLINO_TRY(connection.single_int64("SELECT EXISTS (SELECT 1 FROM pragma_module_list WHERE name = 'fts5')")) == 0)
    return State::Unavailable;
  auto schema = PARLINO_TRY(connection.prepare(
      "SELECT (SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'history_search'), "
      "(SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger' AND name LIKE 'history\\_search\\_%' ESCAPE '\\'), "
      "(SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'history_search_fill'), "
      "(SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'history_search_gone'), "
      "(SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'history_search_grams')"));
  PARLINO_TRY(schema.step());
  if (PARLINO_TRY(schema.int64(0)) != 1 || PARLINO_TRY(schema.int64(1)) != static_cast<std::int64_t>(kTriggerCount) ||
      PARLINO_TRY(schema.int64(3)) != 1 || PARLINO_TRY(schema.int64(4)) != 1)
    return State::Stale;
  const bool filling = PARLINO_TRY(schema.int64(2)) != 0;
  if (!PARLINO_TRY(kIndex.at_version(connection))) return State::Stale;
  if (filling && PARLINO_TRY(connection.single_int64("SELECT COUNT(*) = 1 AND typeof(max(upto)) = 'integer' "
                                                     "FROM history_search_fill")) == 0)
    return State::Stale;
  return filling ? State::Filling : State::Current;
}

constexpr std::string_view kRetiredExists =
    "SELECT EXISTS (SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name IN ('history_search_retired', "
    "'history_search_grams_retired'))";

// The index's two tables and the names they are retired under.
struct Indexed {
  std::string_view name, retired;
};
constexpr Indexed kIndexed[] = {{"history_search", "history_search_retired"},
                                {"history_search_grams", "history_search_grams_retired"}};

// Renames the index's tables that are FTS5 tables for `dismantle_step` to empty, unless an index
// retired before is still there; dropping a large one at once would hold the write lock for seconds.
Result<void> retire(sqlite::Connection& connection) {
  if (PARLINO_TRY(connection.single_int64(kRetiredExists)) != 0) return {};
  for (const auto& [name, retired] : kIndexed) {
    auto fts5 =
        PARLINO_TRY(connection.prepare("SELECT EXISTS (SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1 "
                                       "AND sql LIKE 'CREATE VIRTUAL TABLE % USING fts5(%')"));
    PARLINO_TRY(fts5.bind_all(std::string(name)));
    PARLINO_TRY(fts5.step());
    if (PARLINO_TRY(fts5.int64(0)) != 0)
      PARLINO_TRY(connection.execute(fmt::format("ALTER TABLE {} RENAME TO {}", name, retired)));
  }
  return {};
}

// Retires the index's tables, drops what an earlier layout left and creates the index empty, for
// the rebuild.
Result<void> create_empty(sqlite::Connection& connection) {
  PARLINO_TRY(retire(connection));
  PARLINO_TRY(connection.execute(
      "DROP TABLE IF EXISTS history_search; "
      "DROP TABLE IF EXISTS history_search_fill; DROP TABLE IF EXISTS history_search_gone; "
      "DROP TABLE IF EXISTS history_search_grams; "
      "CREATE VIRTUAL TABLE history_search USING fts5(texts, tokenize = 'trigram case_sensitive 1'); "
      "INSERT INTO history_search (history_search, rank) VALUES ('usermerge', 2); "
      "CREATE VIRTUAL TABLE history_search_grams USING fts5(grams, content = '', detail = 'none', columnsize = 0, "
      R"sql(tokenize = 'ascii tokenchars ''!"#$%&''''()*+,-./:;<=>?@[\]^_`{|}~'''); )sql"
      "INSERT INTO history_search_grams (history_search_grams, rank) VALUES ('usermerge', 2); "
      "CREATE TABLE history_search_gone (id INTEGER PRIMARY KEY);"));
  PARLINO_TRY(connection.execute(triggers()));
  if (PARLINO_TRY(connection.single_int64("SELECT EXISTS (SELECT 1 FROM history)")) == 0) return {};
  // The newest entry the fill still has to add.
  return connection.execute(
      "CREATE TABLE history_search_fill (upto INTEGER NOT NULL);"
      "INSERT INTO history_search_fill (upto) SELECT max(id) FROM history;");
}

// A batch of the rows of a retired table of the index, or, once they are gone, the table itself.
Result<void> dismantle_step(sqlite::Connection& connection) {
  for (const auto& [name, retired] : kIndexed) {
    auto present =
        PARLINO_TRY(connection.prepare("SELECT name FROM sqlite_schema WHERE type = 'table' AND name IN "
                                       "(?1 || '_data', ?1 || '_content', ?1 || '_docsize')"));
    PARLINO_TRY(present.bind_all(std::string(retired)));
    std::vector<std::string> shadows;
    while (PARLINO_TRY(present.step())) shadows.push_back(PARLINO_TRY(present.text(0)));
    if (shadows.empty() && PARLINO_TRY(connection.single_int64(fmt::format(
                               "SELECT EXISTS (SELECT 1 FROM sqlite_schema WHERE name = '{}')", retired))) == 0)
      continue;
    std::int64_t removed = 0;
    for (const auto& shadow : shadows) {
      // The data rows up to 10 (the averages and the structure) stay: the table's constructor reads them.
      const bool data = shadow.ends_with("_data");
      const int rows = data ? 500 : shadow.ends_with("_content") ? 5000 : 20000;
      PARLINO_TRY(connection.execute(
          fmt::format("DELETE FROM {0} WHERE rowid IN (SELECT rowid FROM {0} WHERE rowid >= {2} LIMIT {1})", shadow,
                      rows, data ? 11 : 0)));
      removed += connection.changes();
    }
    if (removed == 0) return connection.execute(fmt::format("DROP TABLE {}", retired));
    return {};
  }
  return {};
}

// Removes the documents of the entries `ids` that no entry has any more, their grams and their notes.
Result<void> drop_documents(sqlite::Connection& connection, std::span<const std::int64_t> ids) {
  auto grammed = PARLINO_TRY(connection.prepare(
      fmt::format("INSERT INTO history_search_grams (history_search_grams, rowid, grams) SELECT 'delete', rowid, {} "
                  "FROM history_search WHERE rowid = ?1 AND NOT EXISTS (SELECT 1 FROM history WHERE id = ?1)",
                  grams())));
  auto document = PARLINO_TRY(connection.prepare(
      "DELETE FROM history_search WHERE rowid = ?1 AND NOT EXISTS (SELECT 1 FROM history WHERE id = ?1)"));
  auto noted = PARLINO_TRY(connection.prepare("DELETE FROM history_search_gone WHERE id = ?1"));
  for (const auto id : ids) {
    PARLINO_TRY(grammed.reset());
    PARLINO_TRY(grammed.bind_all(id));
    PARLINO_TRY(grammed.run());
    PARLINO_TRY(document.reset());
    PARLINO_TRY(document.bind_all(id));
    PARLINO_TRY(document.run());
    PARLINO_TRY(noted.reset());
    PARLINO_TRY(noted.bind_all(id));
    PARLINO_TRY(noted.run());
  }
  return {};
}

}  // namespace

Result<void> ensure(sqlite::Connection& connection) {
  const auto stale = [](sqlite::Connection& c) -> Result<bool> { return PARLINO_TRY(state_of(c)) == State::Stale; };
  PARLINO_TRY(kIndex.rebuild_if_stale(connection, stale, create_empty));
  return {};
}

// Entries at or below `upto` are added newest first; one that a trigger indexed meanwhile keeps
// its document, and one deleted meanwhile is gone from `history` too.
Result<summaries::Backfill> fill_step(sqlite::Connection& connection, std::int64_t rows) {
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  if (PARLINO_TRY(state_of(connection)) != State::Filling) return summaries::Backfill::Complete;
  const std::int64_t upto = PARLINO_TRY(connection.single_int64("SELECT upto FROM history_search_fill"));
  std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  bool last = true;
  {
    auto batch = PARLINO_TRY(connection.prepare(
        "SELECT COUNT(*), min(id) FROM (SELECT id FROM history WHERE id <= ?1 ORDER BY id DESC LIMIT ?2)"));
    PARLINO_TRY(batch.bind_all(upto, rows));
    PARLINO_TRY(batch.step());
    const std::int64_t count = PARLINO_TRY(batch.int64(0));
    if (count > 0) lowest = PARLINO_TRY(batch.int64(1));
    last = count < rows || lowest == std::numeric_limits<std::int64_t>::min();
  }
  {
    std::vector<std::int64_t> missing;
    auto find =
        PARLINO_TRY(connection.prepare("SELECT h.id FROM history AS h WHERE h.id BETWEEN ?1 AND ?2 "
                                       "AND NOT EXISTS (SELECT 1 FROM history_search WHERE rowid = h.id)"));
    PARLINO_TRY(find.bind_all(lowest, upto));
    while (PARLINO_TRY(find.step())) missing.push_back(PARLINO_TRY(find.int64(0)));
    const std::string ids = nlohmann::json(missing).dump();
    auto add = PARLINO_TRY(
        connection.prepare(fmt::format("INSERT INTO history_search (rowid, texts) SELECT h.id, {} FROM history AS h "
                                       "WHERE h.id IN (SELECT value FROM json_each(?1))",
                                       document())));
    PARLINO_TRY(add.bind_all(ids));
    PARLINO_TRY(add.run());
    auto gram = PARLINO_TRY(connection.prepare(
        fmt::format("INSERT INTO history_search_grams (rowid, grams) SELECT rowid, {} FROM history_search "
                    "WHERE rowid IN (SELECT value FROM json_each(?1))",
                    grams())));
    PARLINO_TRY(gram.bind_all(ids));
    PARLINO_TRY(gram.run());
  }
  if (last) {
    PARLINO_TRY(connection.execute("DROP TABLE history_search_fill"));
  } else {
    auto next = PARLINO_TRY(connection.prepare("UPDATE history_search_fill SET upto = ?1"));
    PARLINO_TRY(next.bind(1, lowest - 1));
    PARLINO_TRY(next.run());
  }
  PARLINO_TRY(transaction.commit());
  return last ? summaries::Backfill::Finished : summaries::Backfill::Progressed;
}

// The documents of deleted entries go a batch at a time, each only while no entry has its id;
// when they are as many as the entries, the index is retired and created anew for the fill
// instead. A retired index is emptied first.
Result<summaries::Backfill> merge_step(sqlite::Connection& connection, std::int64_t pages) {
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  if (PARLINO_TRY(state_of(connection)) != State::Current) return summaries::Backfill::Complete;
  for (const auto& indexed : kIndexed) {
    const std::int64_t before = PARLINO_TRY(connection.single_int64("SELECT total_changes()"));
    auto merge =
        PARLINO_TRY(connection.prepare(fmt::format("INSERT INTO {0} ({0}, rank) VALUES ('merge', ?1)", indexed.name)));
    PARLINO_TRY(merge.bind(1, pages));
    PARLINO_TRY(merge.run());
    // A merge that found nothing to do changes fewer than two rows.
    if (PARLINO_TRY(connection.single_int64("SELECT total_changes()")) - before >= 2) {
      PARLINO_TRY(transaction.commit());
      return summaries::Backfill::Progressed;
    }
  }
  return summaries::Backfill::Complete;
}

Result<summaries::Backfill> collect_step(sqlite::Connection& connection, std::int64_t rows) {
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  const State state = PARLINO_TRY(state_of(connection));
  if (state != State::Filling && state != State::Current) return summaries::Backfill::Complete;
  if (PARLINO_TRY(connection.single_int64(kRetiredExists)) != 0) {
    PARLINO_TRY(dismantle_step(connection));
    PARLINO_TRY(transaction.commit());
    return summaries::Backfill::Progressed;
  }
  const std::int64_t gone = PARLINO_TRY(connection.single_int64("SELECT COUNT(*) FROM history_search_gone"));
  if (gone == 0) return summaries::Backfill::Complete;
  std::int64_t entries = 0;
  {
    auto count = PARLINO_TRY(connection.prepare("SELECT COUNT(*) FROM (SELECT 1 FROM history LIMIT ?1)"));
    PARLINO_TRY(count.bind_all(gone + 1));
    PARLINO_TRY(count.step());
    entries = PARLINO_TRY(count.int64(0));
  }
  if (entries <= gone) {
    if (PARLINO_TRY(connection.single_int64(kRetiredExists)) == 0)
      PARLINO_TRY(kIndex.rebuild(connection, create_empty));
    PARLINO_TRY(transaction.commit());
    return summaries::Backfill::Progressed;
  }
  std::vector<std::int64_t> ids;
  {
    auto batch = PARLINO_TRY(connection.prepare("SELECT id FROM history_search_gone ORDER BY id LIMIT ?1"));
    PARLINO_TRY(batch.bind_all(rows));
    while (PARLINO_TRY(batch.step())) ids.push_back(PARLINO_TRY(batch.int64(0)));
  }
  PARLINO_TRY(drop_documents(connection, ids));
  PARLINO_TRY(transaction.commit());
  return std::cmp_less(ids.size(), gone) ? summaries::Backfill::Progressed : summaries::Backfill::Finished;
}

Result<void> forget(sqlite::Connection& connection, std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  const State state = PARLINO_TRY(state_of(connection));
  if (state != State::Filling && state != State::Current) return {};
  return drop_documents(connection, ids);
}

Result<bool> whole(sqlite::Connection& connection) {
  return PARLINO_TRY(connection.single_int64(
             "SELECT EXISTS (SELECT 1 FROM pragma_module_list WHERE name = 'fts5') "
             "AND EXISTS (SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = "
             "'history_search') AND NOT EXISTS (SELECT 1 FROM sqlite_schema WHERE type = 'table' "
             "AND name = 'history_search_fill')")) != 0;
}

std::optional<Narrowing> narrowing(std::string_view text) {
  const std::size_t scalars = utf8::scalar_count(text);
  if (scalars == 0) return std::nullopt;
  const bool short_text = scalars < 3;
  const auto separator = [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; };
  if (short_text && std::any_of(text.begin(), text.end(), separator)) return std::nullopt;
  // Both tables hold their values with ASCII capitals in lower case.
  std::string phrase = "\"";
  for (char c : text) {
    if (c == '"') phrase += '"';
    phrase += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  phrase += '"';
  if (short_text) return Narrowing{"history_search_grams", std::move(phrase), true};
  // A line break may match across two values; where LIKE reads a NUL it stops.
  const bool exact = text.find_first_of(std::string_view("\n\0", 2)) == std::string_view::npos;
  return Narrowing{"history_search", std::move(phrase), exact};
}

}  // namespace parlino::history::search_index
