/*
 * Applies the appearance preference to the windows and builds the theme record for the pages.
 * "light" and "dark" decide the theme by themselves; any other value depends on the main window's
 * effective theme. Applying queues the native themes, resolves light or dark, then queues the
 * backdrops, while the theme state command resolves in the same way but changes no window.
 */
#include "app/windows/appearance.h"

#include <algorithm>
#include <array>
#include <future>

#include "app/desktop_state.h"
#include "app/ui_error.h"

namespace parlino::app {
namespace {

using nlohmann::json;

// Windows that float over other applications show only the page's own drawing.
constexpr std::array<std::string_view, 6> kFloatingLabels{"voice-bar",     "quick-dock",    "answer-card",
                                                          "rewrite-toast", "test-keyboard", "dictionary-notice"};

std::string appearance_of(const json& settings) {
  auto it = settings.find("appearance");
  // A missing or non-string value is read as "system".
  return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string("system");
}

std::optional<shell::Theme> native_theme(std::string_view appearance) {
  if (appearance == "light") return shell::Theme::Light;
  if (appearance == "dark") return shell::Theme::Dark;
  // "system" and unknown words alike name no fixed theme.
  return std::nullopt;
}

bool is_floating(std::string_view label) {
  return std::find(kFloatingLabels.begin(), kFloatingLabels.end(), label) != kFloatingLabels.end();
}

// The main window's effective theme. On the main thread the window is asked directly: posting
// there and waiting would wait for itself.
bool main_window_is_dark(const shell::App& app) {
  auto main = app.window("main");
  if (!main) return false;
  if (app.is_main_thread()) {
    auto theme = main->theme();
    return theme && *theme == shell::Theme::Dark;
  }
  // The promise is shared because the queued job can run after the wait below has timed out and
  // this function has returned; the job's own reference keeps it alive.
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  const bool posted = main->queue_on_main([window = *main, answer]() mutable {
    auto theme = window.theme();
    answer->set_value(theme && *theme == shell::Theme::Dark);
  });
  // A refused job or no answer within kThemeQueryBound counts as light, so the caller never waits
  // without limit.
  if (!posted || future.wait_for(kThemeQueryBound) != std::future_status::ready) return false;
  return future.get();
}

}  // namespace

bool apply_appearance(const shell::App& app, const json& settings) {
  const std::string appearance = appearance_of(settings);
  const auto theme = native_theme(appearance);
  // Each job holds its own copy of the window and the theme, since it may run after this loop has
  // ended.
  for (auto& window : app.windows())
    (void)window.queue_on_main([window, theme]() mutable { (void)window.set_theme(theme); });
  const bool dark = resolved_theme(app, appearance);
  update_window_backdrops(app, dark);
  return dark;
}

bool resolved_theme(const shell::App& app, std::string_view appearance) {
  if (appearance == "light") return false;
  if (appearance == "dark") return true;
  return main_window_is_dark(app);
}

void update_window_backdrops(const shell::App& app, bool dark) {
  const shell::Rgba base = dark ? kDarkBackground : kLightBackground;
  for (auto& window : app.windows()) {
    // With dark true, "main" gets {20, 20, 20, 255} while "quick-dock" gets {0, 0, 0, 0}; the
    // floating windows stay transparent in both themes.
    const shell::Rgba color = is_floating(window.label()) ? kTransparentBackground : base;
    (void)window.queue_on_main([window, color]() mutable { (void)window.set_background_color(color); });
  }
}

json theme_payload(const json& settings, bool dark) {
  // A missing key becomes null, so the record has the same three keys every time. "preference" is
  // the raw stored value: without the setting it is null, although the theme is resolved as for
  // "system".
  auto value_of = [&](std::string_view key) {
    auto it = settings.find(key);
    return it == settings.end() ? json(nullptr) : *it;
  };
  return json{{"palette", value_of("appearance_palette")},
              {"preference", value_of("appearance")},
              {"resolved", dark ? "dark" : "light"}};
}

std::expected<json, locale::UiError> ui_theme_state(const shell::App& app, const DesktopState& state) {
  auto settings = state.history.ui_settings_snapshot();
  if (!settings) return std::unexpected(ui_error_ref(settings.error()));
  return theme_payload(*settings, resolved_theme(app, appearance_of(*settings)));
}

}  // namespace parlino::app
