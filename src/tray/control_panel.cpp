#include "tray/control_panel.h"

#include <string>
#include <vector>

#include "core/log.h"
#include "net/forced_update.h"
#include "tray/tray.h"

namespace parlino::tray {
namespace {

constexpr std::string_view kTarget = "parlino_client::tray";
constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kOperation = "window_restore";

using StepFn = Result<void> (*)(shell::Window&);
struct Step {
  std::string_view name;
  StepFn run;
};

// Runs every step on the main window, on the main thread, logging each whatever the last gave.
void on_main_window(const shell::App& app, std::vector<Step> steps) {
  auto window = app.window(kMainWindow);
  if (!window) return;
  (void)window->queue_on_main([w = *window, steps = std::move(steps)]() mutable {
    for (const Step& step : steps) log_window_step(step.name, step.run(w));
  });
}

constexpr Step kUnminimize{"unminimize", [](shell::Window& w) { return w.unminimize(); }};
constexpr Step kShow{"show", [](shell::Window& w) { return w.show(); }};
constexpr Step kSetFocus{"set_focus", [](shell::Window& w) { return w.focus(); }};
constexpr Step kTrayHide{"tray.hide", [](shell::Window& w) { return w.hide(); }};
constexpr Step kTrayShow{"tray.show", [](shell::Window& w) { return w.show(); }};
constexpr Step kTrayMinimize{"tray.minimize", [](shell::Window& w) { return w.minimize(); }};
constexpr Step kTraySetFocus{"tray.set_focus", [](shell::Window& w) { return w.focus(); }};

}  // namespace

void log_window_step(std::string_view step, const Result<void>& outcome) {
  if (outcome) {
    log::info(kTarget, "window operation completed",
              {{"operation", kOperation}, {"window_step", step}, {"outcome", "success"}});
  } else {
    log::warn(kTarget, "window operation failed",
              {{"operation", kOperation}, {"window_step", step}, {"outcome", "failed"}, {"error_kind", "window"},
               {"error", outcome.error().message()}});
  }
}

void restore_control_panel(const shell::App& app, std::string_view source) {
  if (net::forced_update::engaged()) {
    net::forced_update::present_with_focus(app);
    log::info(kTarget, "required update window focused",
              {{"operation", kOperation}, {"source", source}, {"outcome", "update_required"}});
    return;
  }
  log::info(kTarget, "restoring control panel", {{"operation", kOperation}, {"source", source}, {"outcome", "requested"}});
  if (!app.window(kMainWindow)) {
    log::warn(kTarget, "main window is unavailable", {{"operation", kOperation}, {"source", source}, {"outcome", "unavailable"}});
    return;
  }
  on_main_window(app, {kUnminimize, kShow, kSetFocus});
}

void close_main_window(const shell::App& app) {
  const bool available = has_tray_icon(app) && has_tray_icon(app);
  if (available) on_main_window(app, {kTrayHide});
  else on_main_window(app, {kTrayShow, kTrayMinimize});
}

void start_window_recovery(const shell::App& app, bool launched_at_login) {
  const bool first = has_tray_icon(app);
  if (!app.window(kMainWindow)) return;
  const bool second = has_tray_icon(app);
  if (launched_at_login && first && second) return on_main_window(app, {kTrayHide});
  if (first && !launched_at_login) return on_main_window(app, {kTrayShow, kTraySetFocus});
  on_main_window(app, {kTrayShow});
}

}  // namespace parlino::tray
