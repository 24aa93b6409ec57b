/*
 * Compares the layout version stored in the file with the one this object carries, and recreates
 * the derived tables when their owner finds them stale. The path runs from the owner's check
 * through the write lock and a second check to the rebuild, which drops the old triggers, hands
 * table creation to the owner's callback and writes the version last. Table and trigger names
 * cannot be bound as SQL parameters, so they must pass the identifier test before they are
 * formatted into a statement.
 */
#include "history/derived_tables.h"

#include <string>
#include <vector>

#include <fmt/format.h>

namespace parlino::history {

Result<bool> DerivedTables::at_version(sqlite::Connection& connection) const {
  if (!sqlite::is_identifier(meta_)) return fail(fmt::format("{} version table name is invalid", what_));
  auto present =
      PARLINO_TRY(connection.prepare("SELECT EXISTS (SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1)"));
  PARLINO_TRY(present.bind_all(meta_));
  PARLINO_TRY(present.step());
  // Without the table there is no version to match, and preparing the next statement, which names
  // it, would fail.
  if (PARLINO_TRY(present.int64(0)) == 0) return false;
  // With version 3, a single row 3 gives 1, while no row, two rows of 3 or a text give 0.
  auto stored = PARLINO_TRY(connection.prepare(
      fmt::format("SELECT CASE WHEN (SELECT COUNT(*) FROM {0}) = 1 AND (SELECT typeof(version) FROM {0}) = 'integer' "
                  "THEN (SELECT version FROM {0}) = ?1 ELSE 0 END",
                  meta_)));
  PARLINO_TRY(stored.bind_all(version_));
  PARLINO_TRY(stored.step());
  return PARLINO_TRY(stored.int64(0)) != 0;
}

Result<void> DerivedTables::rebuild(sqlite::Connection& connection, const Build& build) const {
  if (!sqlite::is_identifier(meta_)) return fail(fmt::format("{} version table name is invalid", what_));
  // LIKE, as SQLite's names: the prefix in any case.
  std::string pattern;
  // Unescaped, an underscore would match any character: the prefix ab_ becomes ab\_%, which leaves
  // a trigger named abc1 alone.
  for (char c : triggers_) {
    if (c == '_' || c == '%' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  // All names are read before the first DROP, so the schema does not change under an open SELECT
  // on it.
  std::vector<std::string> old_triggers;
  {
    auto names = PARLINO_TRY(
        connection.prepare("SELECT name FROM sqlite_schema WHERE type = 'trigger' AND name LIKE ?1 ESCAPE '\\'"));
    PARLINO_TRY(names.bind_all(pattern));
    while (PARLINO_TRY(names.step())) old_triggers.push_back(PARLINO_TRY(names.text(0)));
  }
  for (const auto& name : old_triggers) {
    if (!sqlite::is_identifier(name)) return fail(fmt::format("{} trigger name is invalid", what_));
    PARLINO_TRY(connection.execute(fmt::format("DROP TRIGGER {}", name)));
  }
  PARLINO_TRY(connection.execute(fmt::format("DROP TABLE IF EXISTS {}", meta_)));
  PARLINO_TRY(build(connection));
  PARLINO_TRY(connection.execute(fmt::format("CREATE TABLE {} (version INTEGER NOT NULL)", meta_)));
  auto version = PARLINO_TRY(connection.prepare(fmt::format("INSERT INTO {} (version) VALUES (?1)", meta_)));
  PARLINO_TRY(version.bind_all(version_));
  return version.run();
}

Result<bool> DerivedTables::rebuild_if_stale(sqlite::Connection& connection, const Check& stale,
                                             const Build& build) const {
  if (!PARLINO_TRY(stale(connection))) return false;
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  if (!PARLINO_TRY(stale(connection))) return false;
  PARLINO_TRY(rebuild(connection, build));
  PARLINO_TRY(transaction.commit());
  return true;
}

}  // namespace parlino::history
