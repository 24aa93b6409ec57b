/*
 * Stores, per recording, what identified the application dictated into, and reads it back under
 * history entry ids. `ensure` must have run before `record` and `of_entries`, which use the table
 * without checking for it. Rows are keyed by recording session while readers ask by entry id, so
 * the read goes through `history` to match the two. The `HistoryStore` methods at the end open a
 * connection of their own for each call and pass it on.
 */
#include "history/target_applications.h"

#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "history/store.h"

namespace parlino::history {
namespace target_applications {
namespace {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS target_applications (
  session_id TEXT PRIMARY KEY REFERENCES recording_owners(session_id) ON DELETE CASCADE,
  script TEXT NOT NULL DEFAULT '',
  window_class TEXT NOT NULL DEFAULT '',
  window_instance TEXT NOT NULL DEFAULT '',
  application_id TEXT NOT NULL DEFAULT ''
);
CREATE TRIGGER IF NOT EXISTS target_applications_deleted_history AFTER DELETE ON history
WHEN old.session_id IS NOT NULL BEGIN
  DELETE FROM target_applications WHERE session_id = old.session_id;
END;
)sql";

// Yields 2 only when both the table and its trigger exist. A file with the table but no trigger
// yields 1 and still goes through the creation.
constexpr std::string_view kPresent =
    "SELECT COUNT(*) FROM sqlite_schema WHERE (type = 'table' AND name = 'target_applications') OR "
    "(type = 'trigger' AND name = 'target_applications_deleted_history')";

}  // namespace

// The count runs before any transaction, so a file that is already set up costs no write lock.
// Another process may create the objects between the count and the lock; the IF NOT EXISTS clauses
// then make the schema text do nothing.
Result<void> ensure(sqlite::Connection& connection) {
  if (PARLINO_TRY(connection.single_int64(kPresent)) == 2) return {};
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  PARLINO_TRY(connection.execute(kSchema));
  return transaction.commit();
}

Result<void> record(sqlite::Connection& connection, std::string_view recording_id,
                    const platform::ApplicationIdentity& application) {
  // A second call for the same recording overwrites all four columns, so the latest application
  // stands and no mix of old and new values remains.
  auto upsert = PARLINO_TRY(connection.prepare(
      "INSERT INTO target_applications (session_id, script, window_class, window_instance, application_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(session_id) DO UPDATE SET script = excluded.script, "
      "window_class = excluded.window_class, window_instance = excluded.window_instance, "
      "application_id = excluded.application_id"));
  PARLINO_TRY(upsert.bind_all(recording_id, application.script, application.window_class, application.window_instance,
                              application.application_id));
  return upsert.run();
}

// An entry without a stored application has no row in the join and is missing from the map, so
// callers must look ids up rather than expect one result per id.
Result<std::map<std::string, platform::ApplicationIdentity>> of_entries(sqlite::Connection& connection,
                                                                        std::span<const std::string> history_ids) {
  std::map<std::string, platform::ApplicationIdentity> out;
  if (history_ids.empty()) return out;
  auto query = PARLINO_TRY(
      connection.prepare("SELECT h.id, a.script, a.window_class, a.window_instance, a.application_id FROM history AS h "
                         "JOIN target_applications AS a ON a.session_id = h.session_id "
                         "WHERE h.id IN (SELECT value FROM json_each(?1))"));
  std::vector<std::int64_t> ids;
  for (const auto& id : history_ids) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
    // Only text that is a whole 64-bit number counts: "12" is kept, while "12a", "" and a number
    // out of range are dropped without an error.
    if (ec == std::errc() && end == id.data() + id.size()) ids.push_back(value);
  }
  // The ids travel as one JSON array, such as [12,7], so a single parameter serves a list of any
  // length. When no id was usable the array is [] and matches nothing.
  PARLINO_TRY(query.bind_all(nlohmann::json(ids).dump()));
  while (PARLINO_TRY(query.step())) {
    platform::ApplicationIdentity application{.executable = {},
                                              .script = PARLINO_TRY(query.text(1)),
                                              .window_class = PARLINO_TRY(query.text(2)),
                                              .window_instance = PARLINO_TRY(query.text(3)),
                                              .application_id = PARLINO_TRY(query.text(4))};
    // The key is the number written back as text, so an id given as "007" is found under "7".
    out.emplace(std::to_string(PARLINO_TRY(query.int64(0))), std::move(application));
  }
  return out;
}

}  // namespace target_applications

Result<void> HistoryStore::record_target_application(std::string_view recording_id,
                                                     const platform::ApplicationIdentity& application) const {
  auto connection = PARLINO_TRY(connect());
  return target_applications::record(connection, recording_id, application);
}

Result<std::map<std::string, platform::ApplicationIdentity>> HistoryStore::target_applications(
    std::span<const std::string> history_ids) const {
  auto connection = PARLINO_TRY(connect());
  return target_applications::of_entries(connection, history_ids);
}

}  // namespace parlino::history
