#include "history/text_transforms.h"

namespace parlino::history::text_transforms {

Result<void> initialize(sqlite::Connection& connection) {
  return connection.execute(R"sql(
CREATE TABLE IF NOT EXISTS history_text_transforms (
  history_id INTEGER PRIMARY KEY REFERENCES history(id) ON DELETE CASCADE,
  account TEXT NOT NULL,
  request_id TEXT NOT NULL,
  transform_id TEXT NOT NULL,
  transform_name TEXT NOT NULL,
  request_fingerprint TEXT NOT NULL,
  UNIQUE(account, request_id)
)
)sql");
}

}  // namespace parlino::history::text_transforms
