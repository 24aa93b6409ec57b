// Summaries of the history that the home view reads instead of rescanning every row: per row, the
// account that sees it, whether it counts as a completed dictation, its quarter hour in UTC and its
// dictated text units; per account, the totals, the counts per UTC day and per quarter hour, and
// the entries per target application.
//
// Triggers written in plain SQL keep them current as rows of `history`, `recording_owners` and
// `history_text_transforms` are written, changed and deleted, so every writer of the file keeps
// them (also a client that knows nothing of them). Text units need the program's own measure:
// rows wait with units unknown until `fill_text_units`, and readers add what is still unknown.
// Quarter hours are exact for every time-zone offset that is a multiple of 15 minutes.
// The tables are additive; `ensure` rebuilds them from `history` when missing or out of date.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/sqlite.h"

namespace parlino::history::summaries {

// Creates or rebuilds the summaries unless they are current; takes the write lock only then.
[[nodiscard]] Result<void> ensure(sqlite::Connection& connection);
// Drops and rebuilds the summaries from `history`, inside the caller's transaction.
[[nodiscard]] Result<void> rebuild(sqlite::Connection& connection);
// Computes the units of rows whose units are not known yet, inside the caller's transaction.
[[nodiscard]] Result<void> fill_text_units(sqlite::Connection& connection);
// True when some row waits for its units.
[[nodiscard]] Result<bool> text_units_pending(sqlite::Connection& connection);

// The statistics object of the home view for `account` (all zero when absent).
[[nodiscard]] Result<nlohmann::json> statistics(sqlite::Connection& connection, std::optional<std::string_view> account);
// The activity days of the home view: the account's completed dictations and every account's
// questions per local day, ascending.
[[nodiscard]] Result<nlohmann::json> activity_days(sqlite::Connection& connection,
                                                   std::optional<std::string_view> account);
// The history page query over the summaries: ?1 limit, ?2 offset, ?3 account; the columns of the
// page rows in their order.
extern const std::string_view kPageQuery;

}  // namespace parlino::history::summaries
