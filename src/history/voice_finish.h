// Exactly-once commits of a voice task's final result (`voice_final_commits`).
#pragma once

#include "core/error.h"
#include "core/sqlite.h"

namespace parlino::history::voice_finish {

// Creates `voice_final_commits` inside the schema bootstrap; never commits.
[[nodiscard]] Result<void> initialize(sqlite::Connection& connection);

}  // namespace parlino::history::voice_finish
