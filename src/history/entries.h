// Shared rules over history entries: the dictated-text measure and account visibility.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sqlite.h"

namespace parlino::history {

// Units of dictated text over Unicode word boundaries: a segment with a letter or number counts
// once, any other segment counts its visible grapheme clusters.
std::uint64_t dictated_text_units(std::string_view text);

// Registers the SQL function `dictated_text_units(text)` on `connection`.
[[nodiscard]] Result<void> register_dictated_text_units(sqlite::Connection& connection);

// The SQL condition selecting rows visible to one account, for a table alias, an account
// parameter and an extra owner condition (all fixed texts of the program).
std::string account_visible_predicate(std::string_view alias, std::string_view account_parameter,
                                      std::string_view owner_condition);
// The predicate for "history", "?1" and "AND owner.discarded=0".
std::string history_account_visible_predicate();

}  // namespace parlino::history
