/*
 * Builds the statistics part of the schema with one multi-statement script, run as a step of the
 * store's bootstrap before the step that derives recording owners from the task rows.
 */
#include "history/statistics_tables.h"

namespace parlino::history {

Result<void> initialize_statistics_tables(sqlite::Connection& connection) {
  // Repeat runs leave existing tables and rows alone. For the same reason a column added to this
  // text does not reach a table that already exists; that takes an ALTER as well.
  return connection.execute(R"sql(
CREATE TABLE IF NOT EXISTS statistics_streams (
  account TEXT PRIMARY KEY,
  stream_id TEXT NOT NULL UNIQUE,
  next_sequence INTEGER NOT NULL DEFAULT 1,
  acknowledged_sequence INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS statistics_tasks (
  kind TEXT NOT NULL,
  task_id TEXT NOT NULL,
  account TEXT NOT NULL,
  occurred_at TEXT NOT NULL,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  counted INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(kind, task_id)
);
CREATE INDEX IF NOT EXISTS idx_statistics_pending ON statistics_tasks(account,kind,counted,occurred_at);
CREATE TABLE IF NOT EXISTS statistics_outbox (
  account TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  occurred_at TEXT NOT NULL,
  voice_words INTEGER NOT NULL,
  voice_duration_ms INTEGER NOT NULL,
  voice_count INTEGER NOT NULL,
  question_count INTEGER NOT NULL,
  PRIMARY KEY(account, sequence)
);
CREATE TABLE IF NOT EXISTS statistics_cache (
  account TEXT PRIMARY KEY,
  version INTEGER NOT NULL,
  payload TEXT NOT NULL
);
)sql");
}

}  // namespace parlino::history
