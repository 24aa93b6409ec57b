/*
 * Answers a page's question about the diagnostic log's status and writes a page's reported script
 * failure into that log, both just for a caller that passes the settings-window check. The plain
 * functions do the checks and return UI errors; the registration at the end wraps them as inline
 * dispatcher commands and turns a UI error into a CommandError. An event has to pass the window
 * check, the name check and the account checks, in that order, before it is recorded.
 */
#include "app/diagnostics_commands.h"

#include "app/ui_error.h"
#include "auth/session_manager.h"
#include "development_log/log.h"

namespace parlino::app {
namespace {

constexpr std::string_view kUnsupportedEvent = "native.app.unsupported_diagnostic_event";

}  // namespace

std::expected<nlohmann::json, locale::UiError> ui_diagnostics_state(const shell::Window& caller) {
  if (!is_settings_window(caller.label())) return std::unexpected(ui_message(kOnlyInSettingsId));
  // Going through text yields a plain nlohmann::json, whatever JSON type status_json returns.
  return nlohmann::json::parse(development_log::status_json(development_log::status()).dump());
}

std::expected<void, locale::UiError> ui_diagnostics_event(const shell::Window& caller,
                                                          const auth::SessionManager& account, std::string_view event) {
  if (!is_settings_window(caller.label())) return std::unexpected(ui_message(kOnlyInSettingsId));
  // Just these two fixed names get through: a page that sends its error text instead, such as
  // "TypeError: x", gets the unsupported-event message and none of that text is recorded.
  if (event != "javascript_error" && event != "unhandled_rejection") return std::unexpected(ui_message(kUnsupportedEvent));
  if (auto signed_in = account.require_signed_in(); !signed_in) return std::unexpected(ui_error(std::move(signed_in.error())));
  auto identity = account.statistics_cached_identity();
  if (!identity) return std::unexpected(ui_error(std::move(identity.error())));
  development_log::record_ui_event(identity->identity, event);
  return {};
}

void register_diagnostics_commands(shell::Dispatcher& d) {
  using namespace shell;
  d.add("ui_diagnostics_state", Mode::Inline,
        [](Window caller) -> CommandResult<Json> {
          auto state = ui_diagnostics_state(caller);
          if (!state) return std::unexpected(CommandError(std::move(state.error())));
          return std::move(*state);
        },
        calling_window());
  d.add("ui_diagnostics_event", Mode::Inline,
        [](Window caller, std::string event, std::shared_ptr<auth::SessionManager> account) -> CommandResult<void> {
          if (auto recorded = ui_diagnostics_event(caller, *account, event); !recorded)
            return std::unexpected(CommandError(std::move(recorded.error())));
          return {};
        },
        calling_window(), arg<std::string>("event"), state<auth::SessionManager>("auth"));
}

}  // namespace parlino::app
