/*
 * Brings the local database up to what the toolkit needs, and can run again on one already
 * prepared. The steps build on each other: tables, queue repair, the snapshot column, then the
 * triggers that clear it. A failing step returns at once and leaves undoing the earlier ones to
 * the caller.
 */
#include "productivity.h"

namespace parlino::productivity {
namespace {

// AUTOINCREMENT never reuses a sequence, so a new operation sorts behind all earlier ones even
// after deletions. The UNIQUE pair refuses a second row for the same operation of an account, and
// the index serves reads of one account and status in queue order.
constexpr std::string_view kTables =
    "CREATE TABLE IF NOT EXISTS productivity_cache ("
    "account TEXT PRIMARY KEY, snapshot_json TEXT NOT NULL,"
    "last_synced_at TEXT, last_error_code TEXT);"
    "CREATE TABLE IF NOT EXISTS productivity_operations ("
    "sequence INTEGER PRIMARY KEY AUTOINCREMENT,"
    "account TEXT NOT NULL, operation_id TEXT NOT NULL, payload_json TEXT NOT NULL,"
    "payload_hash TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending', error_code TEXT,"
    "created_at TEXT NOT NULL, UNIQUE(account, operation_id));"
    "CREATE INDEX IF NOT EXISTS idx_productivity_pending "
    "ON productivity_operations(account, status, sequence);";

// Operations refused as remote rejections go back to the queue; their accounts show "offline".
constexpr std::string_view kQueueRepair =
    "UPDATE productivity_cache SET last_error_code='offline' "
    "WHERE account IN (SELECT account FROM productivity_operations "
    "WHERE status='conflict' AND error_code='productivity_remote_rejected');"
    "UPDATE productivity_operations SET status='pending',error_code=NULL "
    "WHERE status='conflict' AND error_code='productivity_remote_rejected';";

// A frozen toolkit holds snippet texts: it goes with its recording, its entry or with retention.
constexpr std::string_view kTriggers =
    "CREATE TRIGGER IF NOT EXISTS productivity_discarded_recording AFTER UPDATE OF discarded ON recording_owners "
    "WHEN NEW.discarded=1 AND NEW.productivity_snapshot_json IS NOT NULL "
    "BEGIN UPDATE recording_owners SET productivity_snapshot_json=NULL WHERE session_id=NEW.session_id; END;"
    "CREATE TRIGGER IF NOT EXISTS productivity_deleted_history AFTER DELETE ON history "
    "BEGIN UPDATE recording_owners SET productivity_snapshot_json=NULL WHERE session_id=OLD.session_id; END;"
    "CREATE TRIGGER IF NOT EXISTS productivity_retention_disabled_insert AFTER INSERT ON settings "
    "WHEN NEW.key='history_retention' AND NEW.value='0' "
    "BEGIN UPDATE recording_owners SET productivity_snapshot_json=NULL WHERE productivity_snapshot_json IS NOT NULL; END;"
    "CREATE TRIGGER IF NOT EXISTS productivity_retention_disabled_update AFTER UPDATE OF value ON settings "
    "WHEN NEW.key='history_retention' AND NEW.value='0' "
    "BEGIN UPDATE recording_owners SET productivity_snapshot_json=NULL WHERE productivity_snapshot_json IS NOT NULL; END;";

}  // namespace

Result<void> initialize_history_schema(sqlite::Connection& connection) {
  PARLINO_TRY(connection.execute(kTables));
  // The cache is updated first because it finds its accounts through the conflict rows that the
  // second statement turns back to pending. A later run finds none of those rows left.
  PARLINO_TRY(connection.execute(kQueueRepair));
  bool has_snapshot_column = false;
  auto info = PARLINO_TRY(connection.prepare("PRAGMA table_info(recording_owners)"));
  // Column 1 of table_info is the column's name.
  while (PARLINO_TRY(info.step()))
    if (PARLINO_TRY(info.text(1)) == "productivity_snapshot_json") has_snapshot_column = true;
  // SQLite has no IF NOT EXISTS for ADD COLUMN, and adding the column twice would fail.
  if (!has_snapshot_column)
    PARLINO_TRY(connection.execute("ALTER TABLE recording_owners ADD COLUMN productivity_snapshot_json TEXT"));
  // The triggers come last because their bodies write the column added above. They also need
  // recording_owners, history and settings to exist already.
  return connection.execute(kTriggers);
}

}  // namespace parlino::productivity
