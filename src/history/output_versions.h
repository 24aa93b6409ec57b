// Output versions and view state of history entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sqlite.h"

namespace parlino::history {
class HistoryStore;
}

namespace parlino::history::output_versions {

inline constexpr std::string_view kMigratedKey = "history_output_versions_migrated";

// Adds the columns, creates the tables and migrates older rows once; never commits.
[[nodiscard]] Result<void> initialize(sqlite::Connection& connection);

struct ValidSelection {
  std::string mode_name;
  std::optional<std::string> target_language;  // the catalogue's code, translate modes only
};
// One of the four mode names; a translate mode needs a known target language, the others drop it.
[[nodiscard]] Result<ValidSelection> validate_selection(std::string_view mode_name,
                                                        std::optional<std::string_view> target_language);

// Inserts the entry's version of `task_id` and selects it; false when that task has a version
// already (the selection is then left alone). Runs inside the caller's transaction.
[[nodiscard]] Result<bool> append(sqlite::Connection& connection, std::int64_t history_id, std::string_view task_id,
                                  std::string_view mode_name, std::optional<std::string_view> target_language,
                                  std::string_view raw_text, std::string_view text);

// Adds the version of `task_id` to the history entry of `recording_id` and selects it, in one
// transaction; fails for an unknown mode or language, a recording without an entry, or a task
// that has a version already.
[[nodiscard]] Result<void> record(const HistoryStore& store, std::string_view recording_id, std::string_view task_id,
                                  std::string_view mode_name, std::optional<std::string_view> target_language,
                                  std::string_view raw_text, std::string_view text);

}  // namespace parlino::history::output_versions
