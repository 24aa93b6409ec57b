// Summaries of the history that the home view reads instead of rescanning every row: per row, the
// account that sees it, whether it counts as a completed dictation, its quarter hour in UTC and its
// dictated text units; per account, the totals, the counts per UTC day and per quarter hour, the
// entries per target application and the History list's entries per category; and a revision of
// what the list shows.
//
// Triggers written in plain SQL keep them current as rows of `history`, `recording_owners` and
// `history_text_transforms` are written, changed and deleted, so every writer of the file keeps
// them (also a client that knows nothing of them). Text units need the program's own measure:
// rows wait with units unknown until `fill_text_units`, and readers add what is still unknown.
// Quarter hours are exact for every time-zone offset that is a multiple of 15 minutes.
// The tables are additive. When they are missing or out of date, `ensure` replaces them by empty
// ones that the triggers keep from then on, and `backfill_step` adds the rows already in `history`
// a batch at a time, newest first; readers meanwhile see the rows added so far.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/sqlite.h"

namespace parlino::history::summaries {

// Resets the summaries unless they are current or being filled; takes the write lock only then.
// True when they are complete.
[[nodiscard]] Result<bool> ensure(sqlite::Connection& connection);
// Drops the summaries and creates them empty with their triggers, inside the caller's transaction;
// the rows of `history` then wait for `backfill_step`.
[[nodiscard]] Result<void> reset(sqlite::Connection& connection);
// What one backfill step did: nothing was missing; it added rows and more are missing; it added
// the last ones.
enum class Backfill { Complete, Progressed, Finished };
// Adds up to `rows` of the rows still missing, in one transaction of its own.
[[nodiscard]] Result<Backfill> backfill_step(sqlite::Connection& connection, std::int64_t rows);
// Computes the units of rows whose units are not known yet, inside the caller's transaction.
[[nodiscard]] Result<void> fill_text_units(sqlite::Connection& connection);
// True when some row waits for its units.
[[nodiscard]] Result<bool> text_units_pending(sqlite::Connection& connection);

// False while `backfill_step` still has rows to add: the rows then miss some entries.
[[nodiscard]] Result<bool> rows_complete(sqlite::Connection& connection);
// Moves with every change of a row the History list shows or filters on (entries, owners,
// transforms, output versions, view state, saved answers); never goes back.
[[nodiscard]] Result<std::int64_t> list_revision(sqlite::Connection& connection);
// The account's listed entries of `category` ("all", "voice", "translation", "transform"), saved
// answers not included; only while the rows are complete.
[[nodiscard]] Result<std::int64_t> listed_total(sqlite::Connection& connection, std::optional<std::string_view> account,
                                                std::string_view category);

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
