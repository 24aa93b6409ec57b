// Recording ownership and pending recordings (`recording_owners`, `pending_recordings`).
#pragma once

#include "core/error.h"
#include "core/sqlite.h"

namespace parlino::history::recovery {

// Creates and completes the two tables inside the schema bootstrap; never commits.
[[nodiscard]] Result<void> initialize(sqlite::Connection& connection);

}  // namespace parlino::history::recovery
