// The diagnostic log's page commands: its status for the about view, the page's own script
// failures ("javascript_error", "unhandled_rejection") recorded without any of their text, and the
// export of a diagnostic package (the account's last 30 minutes, or one recording's records).
#pragma once

#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/task.h"
#include "diagnostic_export/export.h"
#include "locale/message.h"
#include "shell/dispatcher.h"

namespace parlino::auth {
class SessionManager;
}

namespace parlino::app {

std::expected<shell::Json, locale::UiError> ui_diagnostics_state(const shell::Window& caller);
std::expected<void, locale::UiError> ui_diagnostics_event(const shell::Window& caller,
                                                          const auth::SessionManager& account, std::string_view event);

// {"saved": true} or {"saved": false}; a failure after the window and visibility checks carries
// the export's public code.
rt::Task<std::expected<nlohmann::json, locale::UiError>> ui_export_diagnostics(
    shell::Window caller, history::HistoryStore store, std::shared_ptr<auth::SessionManager> account,
    std::optional<std::int64_t> recording_id, diagnostic_export::ExportEnvironment env = {});

void register_diagnostics_commands(shell::Dispatcher& d);

}  // namespace parlino::app
