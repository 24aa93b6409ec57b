#include "history/recovery.h"

#include "history/store.h"

namespace parlino::history::recovery {
namespace {

constexpr std::string_view kTables = R"sql(
CREATE TABLE IF NOT EXISTS recording_owners (
  session_id TEXT PRIMARY KEY,
  account TEXT NOT NULL,
  discarded INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS pending_recordings (
  session_id TEXT PRIMARY KEY,
  account TEXT NOT NULL,
  target_app TEXT NOT NULL,
  created_at TEXT NOT NULL,
  run_id TEXT NOT NULL DEFAULT '',
  managed_finishing INTEGER NOT NULL DEFAULT 0
);
)sql";

}  // namespace

Result<void> initialize(sqlite::Connection& connection) {
  PARLINO_TRY(connection.execute(kTables));
  PARLINO_TRY(ensure_table_column(connection, "recording_owners", "discarded", "INTEGER NOT NULL DEFAULT 0"));
  PARLINO_TRY(ensure_table_column(connection, "pending_recordings", "run_id", "TEXT NOT NULL DEFAULT ''"));
  PARLINO_TRY(ensure_table_column(connection, "pending_recordings", "managed_finishing", "INTEGER NOT NULL DEFAULT 0"));
  PARLINO_TRY(ensure_table_column(connection, "recording_owners", "selection_frozen", "INTEGER NOT NULL DEFAULT 1"));
  return {};
}

}  // namespace parlino::history::recovery
