/*
 * Carries keyboard reports from the engine's channels to the pages, and window focus from the
 * shell back to the engine. Each channel has a forwarding task that runs until its receiver yields
 * nothing. The web-view half keeps a locked map from window label to number: install fills it,
 * on_window_event reads it and erases on destruction, so events of a window that was not installed
 * are ignored.
 */
#include "keyboard/bridge.h"

#include <algorithm>
#include <mutex>
#include <map>

#include <nlohmann/json.hpp>

#include "context/capture.h"
#include "context/foreground.h"
#include "core/runtime.h"
#include "keyboard/capture.h"
#include "keyboard/engine.h"

namespace parlino::keyboard {
namespace {

// A missing reason goes out as JSON null, so the payload has both fields either way.
rt::Task<void> forward_status(rt::Receiver<StatusPair> feed, shell::App app) {
  while (auto pair = co_await feed.recv()) {
    nlohmann::json payload{{"global_shortcuts", pair->first},
                           {"global_shortcuts_reason", pair->second ? nlohmann::json(*pair->second) : nullptr}};
    (void)app.emit(kShortcutsStatusEvent, payload);
  }
}

rt::Task<void> forward_capture(rt::Receiver<CaptureKeyEvent> feed, shell::App app) {
  while (auto event = co_await feed.recv())
    (void)app.emit_to("main", kCaptureKeyEvent, shell::Json(capture_event_json(*event)));
}

// REGISTERED: the installed windows' numbers, by label (a destroyed window can no longer tell
// its number).
struct Registry {
  std::mutex m;
  std::map<std::string, std::uint64_t, std::less<>> windows;
};
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

// A forwarding task is spawned only if the engine accepted the sender; otherwise the receiver is
// dropped here.
void install_capture_bridge(const shell::App& app) {
  auto [status_tx, status_rx] = rt::channel<StatusPair>();
  if (install_global_status_events(std::move(status_tx))) (void)rt::spawn(forward_status(std::move(status_rx), app));
  auto [capture_tx, capture_rx] = rt::channel<CaptureKeyEvent>();
  if (install_capture_events(std::move(capture_tx))) (void)rt::spawn(forward_capture(std::move(capture_rx), app));
}

namespace webview {

Result<void> install(const shell::Window& window) {
  if (std::find(kHookedLabels.begin(), kHookedLabels.end(), window.label()) == kHookedLabels.end()) return {};
  // A window the desktop has not realised yet (the hidden voice bar) has no number and no focus.
  if (auto id = window.native_id(); id && *id == 0) return {};
  auto number = PARLINO_TRY(context::window_identity(window));
  {
    std::lock_guard lock(registry().m);
    // A label already present keeps its first number, and a repeated install ends here without
    // another focus report.
    if (!registry().windows.emplace(window.label(), number).second) return {};
  }
  // on_window_event ignores a label not yet registered, so focus gained before this point is
  // reported now.
  if (auto focused = window.is_focused(); focused && *focused) KeyboardEngine::webview_focus_changed(number, true);
  return {};
}

void on_window_event(const shell::Window& window, const shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  if (event.kind != Kind::Focused && event.kind != Kind::Destroyed) return;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(registry().m);
    auto it = registry().windows.find(window.label());
    if (it == registry().windows.end()) return;
    number = it->second;
  }
  if (event.kind == Kind::Focused) {
    KeyboardEngine::webview_focus_changed(number, event.focused);
    return;
  }
  // Focus is withdrawn before the label is erased; erasing lets a later window with the same label
  // be installed.
  KeyboardEngine::webview_focus_changed(number, false);
  (void)context::forget_foreground(number);
  std::lock_guard lock(registry().m);
  registry().windows.erase(window.label());
}

}  // namespace webview
}  // namespace parlino::keyboard
