#include "locale/language_switch.h"

#include <array>
#include <mutex>

namespace parlino::locale {

namespace {

constexpr std::size_t kSurfaceCount = static_cast<std::size_t>(LanguageSurface::ForcedUpdate) + 1;

struct Surfaces {
  std::mutex mutex;
  std::array<std::function<void()>, kSurfaceCount> refreshers;
};

Surfaces& surfaces() {
  static Surfaces s;
  return s;
}

}  // namespace

void register_language_surface(LanguageSurface surface, std::function<void()> refresh) {
  auto& s = surfaces();
  std::lock_guard lock(s.mutex);
  s.refreshers[static_cast<std::size_t>(surface)] = std::move(refresh);
}

void unregister_language_surface(LanguageSurface surface) { register_language_surface(surface, nullptr); }

LanguageState apply(LanguageShell& shell, UiLanguagePreference preference) {
  const LanguageState state = initialize(preference);
  const std::string script = bootstrap_script(state);
  for (const auto& label : shell.web_view_windows()) {
    if (auto title = window_title(label)) (void)shell.set_window_title(label, *title);
    (void)shell.evaluate_script(label, script);
  }
  // Copied so that a refresher may register or unregister surfaces itself.
  std::array<std::function<void()>, kSurfaceCount> refreshers;
  {
    auto& s = surfaces();
    std::lock_guard lock(s.mutex);
    refreshers = s.refreshers;
  }
  for (const auto& refresh : refreshers)
    if (refresh) refresh();
  (void)shell.emit_to_all_pages(LANGUAGE_CHANGED_EVENT, to_json_text(state));
  return state;
}

std::string bootstrap_script(const LanguageState& state) {
  return "window.__PARLINO_LANGUAGE_STATE__ = " + to_json_text(state) +
         "; if (document.documentElement) document.documentElement.lang = "
         "window.__PARLINO_LANGUAGE_STATE__.resolvedLocale;";
}

std::string LanguagePlugin::initialization_script() const {
  auto preference = read_preference_();
  return bootstrap_script(state(preference ? *preference : UiLanguagePreference::system()));
}

}  // namespace parlino::locale
