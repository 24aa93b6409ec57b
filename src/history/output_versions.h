// Output versions and view state of history entries.
#pragma once

#include "core/error.h"
#include "core/sqlite.h"

namespace parlino::history::output_versions {

inline constexpr std::string_view kMigratedKey = "history_output_versions_migrated";

// Adds the columns, creates the tables and migrates older rows once; never commits.
[[nodiscard]] Result<void> initialize(sqlite::Connection& connection);

}  // namespace parlino::history::output_versions
