// Small helpers shared by the recording-durability operations of the history store.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/io_error.h"
#include "core/sqlite.h"
#include "history/settings.h"

namespace parlino::history::durability {

inline bool keeps_nothing(const Retention& retention) {
  const auto* count = std::get_if<RetentionCount>(&retention);
  return count != nullptr && count->n == 0;
}

// Reads the retention setting on `connection`; true when history keeps no entries.
[[nodiscard]] Result<bool> retention_keeps_nothing(sqlite::Connection& connection);

// `created_at` of a history row: UTC RFC 3339 in whole seconds with "Z".
std::string history_timestamp();

// The I/O error of the current errno, typed so that its kind can be classified.
inline Error last_io_error() { return Error(IoError{errno}); }

// Removes a file, ignoring every failure.
void remove_quietly(const std::string& path);

}  // namespace parlino::history::durability
