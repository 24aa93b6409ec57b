// Text-transform history entries (`history_text_transforms`).
#pragma once

#include "core/error.h"
#include "core/sqlite.h"

namespace parlino::history::text_transforms {

// Creates `history_text_transforms` inside the schema bootstrap; never commits.
[[nodiscard]] Result<void> initialize(sqlite::Connection& connection);

}  // namespace parlino::history::text_transforms
