#include "history/voice_finish.h"

namespace parlino::history::voice_finish {

Result<void> initialize(sqlite::Connection& connection) {
  return connection.execute(R"sql(
CREATE TABLE IF NOT EXISTS voice_final_commits (
  history_id INTEGER NOT NULL REFERENCES history(id) ON DELETE CASCADE,
  task_id TEXT NOT NULL,
  fingerprint BLOB NOT NULL CHECK(length(fingerprint) = 32),
  auto_delivery_claimed INTEGER NOT NULL CHECK(auto_delivery_claimed IN (0, 1)),
  history_revision INTEGER NOT NULL,
  PRIMARY KEY (history_id, task_id)
)
)sql");
}

}  // namespace parlino::history::voice_finish
