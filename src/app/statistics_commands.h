// The statistics commands of the pages: the signed-in account's statistics after a forced sync,
// and the feedback upload of a history entry.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "account/statistics_service.h"
#include "core/task.h"
#include "shell/dispatcher.h"

namespace parlino::app {

// {"account_id", "data", "stale"}: the cached snapshot's view object after a forced sync; `stale`
// when the sync failed or no account identity was available. Errors are plain text.
rt::Task<std::expected<nlohmann::json, std::string>> ui_account_statistics(
    std::shared_ptr<account_statistics::AccountStatistics> statistics);

void register_statistics_commands(shell::Dispatcher& d);

}  // namespace parlino::app
