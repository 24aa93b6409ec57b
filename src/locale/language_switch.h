// Switching the interface language while the program runs, and publishing it to the pages.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "locale/locale.h"

namespace parlino::locale {

inline constexpr std::string_view LANGUAGE_CHANGED_EVENT = "parlino:language-changed";
inline constexpr std::string_view LANGUAGE_PLUGIN_NAME = "interface-language";

// The desktop shell as `apply` sees it. Failures are returned so that `apply` can skip them.
class LanguageShell {
 public:
  virtual ~LanguageShell() = default;
  // Labels of the open windows that have a web view.
  virtual std::vector<std::string> web_view_windows() = 0;
  [[nodiscard]] virtual Result<void> set_window_title(std::string_view label, std::string_view title) = 0;
  [[nodiscard]] virtual Result<void> evaluate_script(std::string_view label, std::string_view script) = 0;
  // Emits an event with a JSON payload (compact text) to every page.
  [[nodiscard]] virtual Result<void> emit_to_all_pages(std::string_view event, std::string_view payload_json) = 0;
};

// Surfaces outside the shell that show native text; each owner registers its refresher when it
// starts. Refreshers run in this order and handle (log or drop) their own failures.
enum class LanguageSurface {
  Tray,            // tray::refresh_language
  AppMenu,         // app::app_menu::refresh_language
  SettingsWindow,  // app::settings_navigation::refresh_language
  VoiceBar,        // CapsuleBridge::refresh_language
  OnlineUpdates,   // OnlineUpdates::emit
  DesktopUpdates,  // DesktopUpdates::emit
  ForcedUpdate,    // net::forced_update::refresh_title
};
void register_language_surface(LanguageSurface surface, std::function<void()> refresh);
void unregister_language_surface(LanguageSurface surface);

// `initialize`, then every window title and page script, every registered surface and the
// "parlino:language-changed" event; a failing step is skipped. Returns the stored state.
LanguageState apply(LanguageShell& shell, UiLanguagePreference preference);

// The script that sets window.__PARLINO_LANGUAGE_STATE__ and the document language.
std::string bootstrap_script(const LanguageState& state);

// The "interface-language" plug-in: the shell runs its script in the main frame of every new web
// view before the page's own scripts. It declines commands and allows every navigation.
class LanguagePlugin {
 public:
  // Reads the saved preference (the history store's `ui_language`).
  using PreferenceReader = std::function<Result<UiLanguagePreference>()>;

  explicit LanguagePlugin(PreferenceReader read_preference) : read_preference_(std::move(read_preference)) {}
  std::string_view name() const { return LANGUAGE_PLUGIN_NAME; }
  // The state of the saved preference (nothing is stored); an unreadable preference counts as system.
  std::string initialization_script() const;

 private:
  PreferenceReader read_preference_;
};

}  // namespace parlino::locale
