// Writing toolkit: the snapshot cache and the operation queue kept in the local database.
#pragma once

#include "core/error.h"
#include "core/sqlite.h"

namespace parlino::productivity {

// Creates the toolkit tables, repairs the queue and installs the frozen-toolkit triggers inside
// the schema bootstrap; never commits.
[[nodiscard]] Result<void> initialize_history_schema(sqlite::Connection& connection);

}  // namespace parlino::productivity
