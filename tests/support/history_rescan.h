// The home view's page, statistics and activity computed the way that rescans the whole history on
// every call: the reference that the maintained summaries must match, and the baseline of their
// benchmark.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/sqlite.h"

namespace parlino::test {

struct RescannedView {
  std::vector<std::int64_t> page;  // history ids, newest first
  nlohmann::json stats;
  nlohmann::json activity;
};

// Registers the text-unit function on `connection` and runs the rescanning queries.
[[nodiscard]] Result<RescannedView> rescan_home_view(sqlite::Connection& connection, std::uint32_t limit,
                                                     std::uint32_t offset, std::optional<std::string_view> account);

}  // namespace parlino::test
