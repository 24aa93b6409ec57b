// The account statistics' tables in the local database: the task rows, the outbox and the cached
// snapshot. The store creates them inside its schema bootstrap (never commits); the statistics
// service above the store fills them.
#pragma once

#include "core/error.h"
#include "core/sqlite.h"

namespace parlino::history {

[[nodiscard]] Result<void> initialize_statistics_tables(sqlite::Connection& connection);

}  // namespace parlino::history
