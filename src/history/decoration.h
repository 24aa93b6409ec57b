// What a page may show and offer for each history entry: kind, filter category and capabilities,
// the entry title and the retry test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/sqlite.h"

namespace parlino::history {

// Signed 64-bit decimal: an optional "+" or "-", then digits only; none on anything else or overflow.
std::optional<std::int64_t> parse_entry_id(std::string_view text);
// A JSON integer that fits a signed 64-bit value, or a text that `parse_entry_id` reads.
std::optional<std::int64_t> entry_id_of(const nlohmann::json& id);

// Transform metadata first (text_transforms::decorate_text_transforms), then `kind`,
// `history_category` and `capabilities` of every entry, in place; the first error ends the call.
[[nodiscard]] Result<void> decorate_history_entries(sqlite::Connection& connection, std::vector<nlohmann::json>& entries,
                                                    std::optional<std::string_view> account);

// The first of the texts that is not blank, untrimmed (all blank: the retry raw text), cut to its
// first 200 scalar values.
std::string history_title(std::string_view raw_text, std::string_view clean_text, std::string_view retry_raw_text);

// True exactly when the entry's `status` is "error", "no_text" or "dismissed".
bool history_retry_allowed(const nlohmann::json& entry);

// The first `count` Unicode scalar values of well-formed text.
std::string_view first_scalars(std::string_view text, std::size_t count);

}  // namespace parlino::history
