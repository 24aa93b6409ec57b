/*
 * Serves the diagnostic log to the settings window: its status, the recording of script failures
 * and the export of a package. Each function first refuses a caller whose label is not a settings
 * window, before it touches the log or the account. Recording and export take the identity from
 * the session manager, never from the page. The registered commands are thin wrappers that turn
 * localized errors into command errors.
 */
#include "app/commands/diagnostics_commands.h"

#include "app/desktop_state.h"
#include "app/ui_error.h"
#include "auth/session_manager.h"
#include "core/runtime.h"
#include "development_log/log.h"
#include "diagnostic_export/selection.h"

namespace parlino::app {
namespace {

constexpr std::string_view kUnsupportedEvent = "native.app.unsupported_diagnostic_event";

}  // namespace

std::expected<shell::Json, locale::UiError> ui_diagnostics_state(const shell::Window& caller) {
  if (!is_settings_window(caller.label())) return std::unexpected(ui_message(kOnlyInSettingsId));
  return shell::Json(development_log::status_json(development_log::status()));
}

// The checks run from cheapest to most specific: window, event name, signed-in session, cached
// identity. The log is written only when all four pass.
std::expected<void, locale::UiError> ui_diagnostics_event(const shell::Window& caller,
                                                          const auth::SessionManager& account, std::string_view event) {
  if (!is_settings_window(caller.label())) return std::unexpected(ui_message(kOnlyInSettingsId));
  // Only these two exact names are accepted, so a page cannot put text of its own into the log
  // through the event name.
  if (event != "javascript_error" && event != "unhandled_rejection") return std::unexpected(ui_message(kUnsupportedEvent));
  if (auto signed_in = account.require_signed_in(); !signed_in) return std::unexpected(ui_error(std::move(signed_in.error())));
  auto identity = account.statistics_cached_identity();
  if (!identity) return std::unexpected(ui_error(std::move(identity.error())));
  development_log::record_ui_event(identity->identity, event);
  return {};
}

// Window, store and session are taken by value because a coroutine can outlive its caller's
// arguments; the frame keeps them alive across each wait.
rt::Task<std::expected<nlohmann::json, locale::UiError>> ui_export_diagnostics(
    shell::Window caller, history::HistoryStore store, std::shared_ptr<auth::SessionManager> account,
    std::optional<std::int64_t> recording_id, diagnostic_export::ExportEnvironment env) {
  if (!is_settings_window(caller.label())) co_return std::unexpected(ui_message(kOnlyInSettingsId));
  // Visibility is checked only for a single recording; an export without an id goes straight to
  // the exporter. The lambda copies the store and the session, since the originals are moved into
  // the exporter later.
  if (recording_id) {
    // The revision guard waits for the account lock by blocking.
    auto visible = [store, account, id = *recording_id]() -> Result<void> {
      std::optional<std::string> identity;
      // This revision is the fallback for when no identity is cached. With a cached one, identity
      // and revision are both replaced from the same record, so that the guard compares the
      // revision belonging to that identity.
      std::uint64_t revision = account->account_revision();
      if (auto cached = account->statistics_cached_identity()) {
        identity = std::move(cached->identity);
        revision = cached->revision;
      }
      // The lookup runs under the revision guard, so visibility is judged for the account the
      // revision was read from and not for one that signed in meanwhile.
      return account->with_stable_account_revision(revision, [&] {
        return store.ensure_history_visible(id, identity ? std::optional<std::string_view>(*identity) : std::nullopt);
      });
    };
    // The guarded check runs on the blocking pool and is awaited, which keeps the coroutine's own
    // thread free.
    auto checked = co_await rt::spawn_blocking(std::move(visible));
    if (!checked) co_return std::unexpected(ui_error_ref(checked.error()));
  }
  auto exporting = diagnostic_export::export_diagnostics(std::move(caller), std::move(store), std::move(account),
                                                         recording_id, std::move(env));
  auto exported = co_await std::move(exporting);
  if (!exported) {
    auto error = ui_error_ref(exported.error());
    // Replaces the code that the general conversion set with the exporter's public one; the rest
    // of the converted error is kept.
    error.code = std::string(diagnostic_export::public_error_code(exported.error()));
    co_return std::unexpected(std::move(error));
  }
  // A false value is a successful answer too: the export ended without an error but no file was
  // saved.
  co_return nlohmann::json{{"saved", *exported}};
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
  // Leaves the export environment at its default; a direct caller of ui_export_diagnostics can
  // supply another.
  d.add("ui_export_diagnostics", Mode::Async,
        [](Window caller, std::shared_ptr<DesktopState> desktop, std::shared_ptr<auth::SessionManager> account,
           std::optional<std::int64_t> recording_id) -> rt::Task<CommandResult<Json>> {
          auto exporting = ui_export_diagnostics(std::move(caller), desktop->history, std::move(account), recording_id);
          auto answer = co_await std::move(exporting);
          if (!answer) co_return std::unexpected(CommandError(std::move(answer.error())));
          co_return std::move(*answer);
        },
        calling_window(), state<DesktopState>("state"), state<auth::SessionManager>("auth"),
        optional<std::int64_t>("recordingId"));
}

}  // namespace parlino::app
