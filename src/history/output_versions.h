// Output versions and view state of history entries.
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

// Completes each row in place with its view state, recording choice, running or last operation,
// selected version (whose texts replace the row's) and version list, newest first; two queries a
// batch. A row's `id` is an integer or its decimal text, else "history entry id is invalid".
[[nodiscard]] Result<void> attach_batch(sqlite::Connection& connection, std::vector<nlohmann::json>& rows);

}  // namespace parlino::history::output_versions
