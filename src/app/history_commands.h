// The History view's reading commands: one page of the list and one entry's detail, each for the
// account's cached identity and discarded when the account changes meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/ui_state_commands.h"
#include "history/store.h"
#include "shell/dispatcher.h"

namespace parlino::app {

// Blocking: call them off the runtime's worker threads.
UiAnswer<nlohmann::json> ui_history_list(const history::HistoryStore& store, const auth::SessionManager& account,
                                         std::string_view query, std::optional<std::string_view> cursor,
                                         std::uint32_t limit, std::optional<std::string_view> category);
UiAnswer<nlohmann::json> ui_history_detail(const history::HistoryStore& store, const auth::SessionManager& account,
                                           std::string_view id);

void register_history_commands(shell::Dispatcher& dispatcher);

}  // namespace parlino::app
