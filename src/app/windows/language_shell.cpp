/*
 * Carries interface-language changes to the app's windows. Titles and scripts go through one
 * helper that finds the window by label and queues the work on the main thread, while page events
 * are parsed and emitted through the app directly. The stored preference comes from the history
 * store, and the plug-in closure owns its store so that it can be called later.
 */
#include "app/windows/language_shell.h"

#include <fmt/format.h>

namespace parlino::app {
namespace {

// Success means only that the work was queued: a later set_title or eval failure is not reported.
// The callables own copies of their strings because the caller's views may be gone by then.
template <class F>
Result<void> on_window(const shell::App& app, std::string_view label, F work) {
  auto window = app.window(label);
  if (!window) return fail(fmt::format("no window labelled {}", label));
  if (!window->queue_on_main([w = *window, work = std::move(work)]() mutable { work(w); }))
    return fail(fmt::format("the event loop refused work for window {}", label));
  return {};
}

}  // namespace

std::vector<std::string> AppLanguageShell::web_view_windows() {
  std::vector<std::string> labels;
  for (const auto& w : app_.windows()) labels.push_back(w.label());
  return labels;
}

Result<void> AppLanguageShell::set_window_title(std::string_view label, std::string_view title) {
  return on_window(app_, label, [title = std::string(title)](shell::Window& w) { (void)w.set_title(title); });
}

Result<void> AppLanguageShell::evaluate_script(std::string_view label, std::string_view script) {
  return on_window(app_, label, [script = std::string(script)](shell::Window& w) { (void)w.eval(script); });
}

Result<void> AppLanguageShell::emit_to_all_pages(std::string_view event, std::string_view payload_json) {
  auto payload = shell::Json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return fail(fmt::format("the payload of {} is not JSON", event));
  return app_.emit(event, payload);
}

}  // namespace parlino::app

namespace parlino::app {

Result<locale::UiLanguagePreference> stored_language_preference(const history::HistoryStore& store) {
  // A failed read is returned as an error and does not become the system preference.
  const auto stored = PARLINO_TRY(store.ui_language());
  return (stored ? locale::UiLanguagePreference::parse(*stored) : std::nullopt)
      .value_or(locale::UiLanguagePreference::system());
}

std::function<std::string()> language_plugin_script(history::HistoryStore store) {
  locale::LanguagePlugin plugin([store = std::move(store)] { return stored_language_preference(store); });
  return [plugin = std::move(plugin)] { return plugin.initialization_script(); };
}

}  // namespace parlino::app
