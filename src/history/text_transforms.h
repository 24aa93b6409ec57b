// Text-transform history entries (`history_text_transforms`).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/sqlite.h"

namespace parlino::history::text_transforms {

// Creates `history_text_transforms` inside the schema bootstrap; never commits.
[[nodiscard]] Result<void> initialize(sqlite::Connection& connection);

// Gives every entry whose `source` is "text_transform" its transform metadata and texts, for
// `account` only; the first error ends the call.
[[nodiscard]] Result<void> decorate_text_transforms(sqlite::Connection& connection, std::vector<nlohmann::json>& entries,
                                                    std::optional<std::string_view> account);

}  // namespace parlino::history::text_transforms
