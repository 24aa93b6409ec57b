#include "tray/control_panel.h"

#include <string>

#include "core/log.h"
#include "net/forced_update.h"

namespace parlino::tray {
namespace {

constexpr std::string_view kTarget = "parlino_client::tray";
constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kForcedUpdateWindow = "forced-update";

// Runs the steps on the window in order, on the main thread, stopping at the first failure.
template <class... Steps>
void on_main(const shell::App& app, std::string_view label, Steps... steps) {
  auto window = app.window(label);
  if (!window) {
    log_window_step(std::string(label) + ".lookup", fail("no window labelled " + std::string(label)));
    return;
  }
  const bool queued = window->queue_on_main([w = *window, steps...]() mutable {
    auto run = [&](const auto& step) {
      auto outcome = step.second(w);
      log_window_step(step.first, outcome);
      return bool(outcome);
    };
    (void)(run(steps) && ...);
  });
  if (!queued) log_window_step(std::string(label) + ".queue", fail("the event loop has ended"));
}

using Step = std::pair<std::string_view, Result<void> (*)(shell::Window&)>;
constexpr Step kUnminimize{"tray.unminimize", [](shell::Window& w) { return w.unminimize(); }};
constexpr Step kShow{"tray.show", [](shell::Window& w) { return w.show(); }};
constexpr Step kFocus{"tray.focus", [](shell::Window& w) { return w.focus(); }};
constexpr Step kMinimize{"tray.minimize", [](shell::Window& w) { return w.minimize(); }};

}  // namespace

void log_window_step(std::string_view step, const Result<void>& outcome) {
  if (outcome) log::info(kTarget, "window operation completed", {{"step", step}});
  else log::warn(kTarget, "window operation failed", {{"step", step}, {"error", outcome.error().message()}});
}

void restore_control_panel(const shell::App& app, std::string_view reason) {
  const std::string_view label = forced_update::engaged() ? kForcedUpdateWindow : kMainWindow;
  log::info(kTarget, "restoring the control panel", {{"reason", reason}, {"window", label}});
  on_main(app, label, kUnminimize, kShow, kFocus);
}

void close_main_window(const shell::App& app) { on_main(app, kMainWindow, kShow, kMinimize); }

}  // namespace parlino::tray
