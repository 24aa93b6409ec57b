// Account statistics: the per-account outbox of counted tasks and the cached snapshot.
#pragma once

#include "core/error.h"
#include "core/sqlite.h"

namespace parlino::account_statistics {

// Creates the statistics tables inside the schema bootstrap; never commits.
[[nodiscard]] Result<void> initialize(sqlite::Connection& connection);

}  // namespace parlino::account_statistics
