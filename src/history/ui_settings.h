// The interface settings object: 28 members in ascending name order (see HistoryStore for the
// snapshot and the update).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/sqlite.h"

namespace parlino::history {

// Reads the object on `connection`, inside the caller's transaction.
[[nodiscard]] Result<nlohmann::json> read_ui_settings(sqlite::Connection& connection);

}  // namespace parlino::history
