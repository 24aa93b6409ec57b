// What named a dictation's application while it ran, beside its history row: the script an
// interpreter ran and the window's class (`platform::ApplicationIdentity` without the executable,
// which is the row's `target_app`). One row per recording in `target_applications`, written at the
// dictation's start; it goes with the recording's owner (a foreign key) and with its history row
// (a trigger), so every writer of the file keeps it. The table is additive: `ensure` creates it
// where it is missing, and a row without one is named by its executable alone.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sqlite.h"
#include "platform/application_names.h"

namespace parlino::history::target_applications {

// Creates the table and its trigger unless they exist, in one transaction.
[[nodiscard]] Result<void> ensure(sqlite::Connection& connection);
// Stores the application of the recording `recording_id`, whose owner row exists.
[[nodiscard]] Result<void> record(sqlite::Connection& connection, std::string_view recording_id,
                                  const platform::ApplicationIdentity& application);
// The stored applications of the history entries `history_ids` that have one, by entry id.
[[nodiscard]] Result<std::map<std::string, platform::ApplicationIdentity>> of_entries(
    sqlite::Connection& connection, std::span<const std::string> history_ids);

}  // namespace parlino::history::target_applications
