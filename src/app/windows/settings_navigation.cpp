/*
 * Moves the user between the settings window and the main window, and tells the main window's
 * pages what to show. Opening settings checks the section name, then on the main thread schedules
 * the settings window to close, presents the main window and emits the section as an event. The
 * commands check the caller's label before acting, and most of them are reserved for the settings
 * window itself. Installation must come before the ready command, which reads the shared
 * navigation state under its mutex.
 */
#include "app/windows/settings_navigation.h"

#include <array>
#include <utility>

#include "app/neighbours.h"
#include "core/runtime.h"
#include "locale/language_switch.h"
#include "locale/locale.h"

namespace parlino::app::settings_navigation {
namespace {

using shell::CommandError;
using shell::CommandResult;
using shell::Json;

constexpr std::string_view kSettingsLabel = "settings";
constexpr std::string_view kMainLabel = "main";
constexpr std::string_view kTitleSuffix = " \u2014 Parlino";

// Accepted name on the left, section sent to the page on the right: "account-details" opens
// "account", and the rest map to themselves. The size must match the rows, since a spare one would
// be an empty pair that accepts an empty name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kSections{{
    {"help", "help"},
    {"voice", "voice"},
    {"about", "about"},
    {"general", "general"},
    {"account", "account"},
    {"account-details", "account"},
    {"feedback", "feedback"},
    {"appearance", "appearance"},
    {"permissions", "permissions"},
}};
constexpr std::array<std::string_view, 3> kMainActions{"home", "history", "onboarding"};
constexpr std::array<std::string_view, 5> kMayOpen{"main", "settings", "assistant", "transforms", "quick-dock"};

CommandError settings_error_text(const Error& e) { return CommandError(e.message()); }
CommandError settings_error_text(std::string_view text) { return CommandError(std::string(text)); }

Result<shell::Window> settings_main_window(const shell::App& app) {
  auto main = app.window(kMainLabel);
  if (!main) return fail(kMainUnavailable);
  return *main;
}

CommandResult<void> require_settings_window(const shell::Window& caller) {
  if (caller.label() != kSettingsLabel) return std::unexpected(settings_error_text(kNeedsSettingsWindow));
  return {};
}

}  // namespace

// The returned view points into the static table, so it outlives the name passed in. Matching is
// exact, including case.
std::optional<std::string_view> page_section(std::string_view name) {
  for (const auto& [accepted, section] : kSections)
    if (accepted == name) return section;
  return std::nullopt;
}

Result<void> install(const shell::App& app) {
  // The state can be installed once. A second call fails here, before it could register the
  // language callback again.
  if (!app.manage(std::make_shared<SettingsState>())) return fail(kAlreadyInstalled);
  locale::register_language_surface(locale::LanguageSurface::SettingsWindow, [app] { refresh_language(app); });
  return {};
}

Result<void> present(shell::Window window) {
  // Each step stops the sequence on failure, so focus is tried only on a window that was restored
  // and shown. The quick dock is told only after all three succeed.
  PARLINO_TRY(window.unminimize());
  PARLINO_TRY(window.show());
  PARLINO_TRY(window.focus());
  if (auto reconcile = neighbours().quick_dock_reconcile) reconcile("settings_presented");
  return {};
}

Result<void> open(const shell::App& app, std::optional<std::string> section) {
  std::optional<std::string> mapped;
  // An unknown section fails before any window is touched. No section at all is valid and is sent
  // to the page as null.
  if (section) {
    auto known = page_section(*section);
    if (!known) return fail(kUnknownSection);
    mapped = std::string(*known);
  }
  return on_main<void>(app, [app, mapped]() -> Result<void> {
    // Closed from a later turn of the loop, never inside this one: posted from a runtime thread,
    // since a post from the main thread runs at once.
    if (auto settings = app.window(kSettingsLabel))
      (void)rt::spawn([](shell::App app, shell::Window settings) -> rt::Task<void> {
        (void)app.post([settings]() mutable { (void)settings.close(); });
        co_return;
      }(app, *settings));
    auto main = PARLINO_TRY(settings_main_window(app));
    PARLINO_TRY(present(main));
    // Emitted only once the main window has been presented. A request for "account-details"
    // arrives as {"section": "account"}.
    return app.emit(kOpenEvent, Json{{"section", mapped ? Json(*mapped) : Json(nullptr)}});
  });
}

void refresh_language(const shell::App& app) {
  // A missing settings window is normal and needs no work. Otherwise the title is built here, in
  // the language current at the time of the call, and only setting it is queued.
  auto settings = app.window(kSettingsLabel);
  if (!settings) return;
  const std::string title = locale::format("index.settings") + std::string(kTitleSuffix);
  (void)settings->queue_on_main([settings = *settings, title]() mutable { (void)settings.set_title(title); });
}

void register_commands(shell::Dispatcher& d) {
  using namespace shell;
  d.add("desktop_open_settings", Mode::Inline,
        [](App app, Window caller, std::optional<std::string> section) -> CommandResult<void> {
          // The label check stands in the command, not in open, so native callers of open are not
          // subject to it.
          if (std::ranges::find(kMayOpen, caller.label()) == kMayOpen.end()) return std::unexpected(settings_error_text(kNotAllowed));
          if (auto opened = open(app, std::move(section)); !opened) return std::unexpected(settings_error_text(opened.error()));
          return {};
        },
        app_handle(), calling_window(), optional<std::string>("section"));
  d.add("macos_settings_present", Mode::Inline,
        [](App app, Window caller) -> CommandResult<void> {
          PARLINO_TRY(require_settings_window(caller));
          // The result of the main-thread work is passed on, so the page learns if any step of
          // presenting failed.
          if (auto shown = on_main<void>(app, [caller] { return present(caller); }); !shown)
            return std::unexpected(settings_error_text(shown.error()));
          return {};
        },
        app_handle(), calling_window());
  d.add("macos_settings_hide", Mode::Inline,
        [](Window caller) -> CommandResult<void> {
          PARLINO_TRY(require_settings_window(caller));
          // Handed to the main thread without waiting for it.
          auto failure = std::make_shared<std::optional<Error>>();
          if (!caller.queue_on_main([caller, failure]() mutable {
                if (auto hidden = caller.hide(); !hidden) *failure = std::move(hidden.error());
              }))
            return std::unexpected(settings_error_text(kLoopUnavailable));
          if (*failure) return std::unexpected(settings_error_text(**failure));
          return {};
        },
        calling_window());
  d.add("macos_settings_show_main", Mode::Inline,
        [](App app, Window caller, std::string action) -> CommandResult<void> {
          PARLINO_TRY(require_settings_window(caller));
          // The action is checked against the fixed list first, so an unknown one neither raises
          // the main window nor reaches its pages.
          if (std::ranges::find(kMainActions, action) == kMainActions.end())
            return std::unexpected(settings_error_text(kUnknownAction));
          auto shown = on_main<void>(app, [app, action]() -> Result<void> {
            auto main = PARLINO_TRY(settings_main_window(app));
            PARLINO_TRY(present(main));
            // Comes after presenting, so a missing or unpresentable main window returns an error
            // and no action is sent.
            return app.emit(kMainActionEvent, Json{{"action", action}});
          });
          if (!shown) return std::unexpected(settings_error_text(shown.error()));
          return {};
        },
        app_handle(), calling_window(), arg<std::string>("action"));
  d.add("macos_settings_ready", Mode::Inline,
        [](App app, Window caller) -> CommandResult<Json> {
          PARLINO_TRY(require_settings_window(caller));
          // Absent until install has run, which the page sees as its own error code.
          auto state = app.state<SettingsState>();
          if (!state) return std::unexpected(settings_error_text(kStateUnavailable));
          // The state is copied under the lock and the JSON is built after its release. Section
          // and revision therefore belong to the same moment, and the mutex is held only for the
          // copy.
          Navigation copy;
          {
            std::lock_guard lock(*state->mutex);
            copy = state->navigation;
          }
          Json request = Json::object();
          request["section"] = copy.section ? Json(*copy.section) : Json(nullptr);
          request["revision"] = copy.revision;
          return request;
        },
        app_handle(), calling_window());
}

}  // namespace parlino::app::settings_navigation
