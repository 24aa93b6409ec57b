// The diagnostic log's two page commands: its status for the about view, and the page's own
// script failures ("javascript_error", "unhandled_rejection") recorded without any of their text.
#pragma once

#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "locale/message.h"
#include "shell/dispatcher.h"

namespace parlino::auth {
class SessionManager;
}

namespace parlino::app {

std::expected<nlohmann::json, locale::UiError> ui_diagnostics_state(const shell::Window& caller);
std::expected<void, locale::UiError> ui_diagnostics_event(const shell::Window& caller,
                                                          const auth::SessionManager& account, std::string_view event);

void register_diagnostics_commands(shell::Dispatcher& d);

}  // namespace parlino::app
