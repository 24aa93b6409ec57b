// Indexes added to files of every version at each open (never a schema version change): the
// list's order, and the lookups of foreign keys and of the deletion and retention statements, so
// that deleting rows never scans a table per deleted row.
#pragma once

#include "core/error.h"
#include "core/sqlite.h"

namespace parlino::history {

// Creates the missing ones in one commit, inside the caller's transaction when it holds one;
// takes the write lock only then.
[[nodiscard]] Result<void> ensure_additive_indexes(sqlite::Connection& connection);

}  // namespace parlino::history
