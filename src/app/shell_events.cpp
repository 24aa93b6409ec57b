#include "app/shell_events.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "app/desktop_state.h"
#include "core/log.h"
#include "main_thread.h"
#include "presence.h"

namespace parlino::app {
namespace {

constexpr std::string_view kTarget = "parlino_client::app";
using Kind = shell::WindowEvent::Kind;

}  // namespace

bool has_autostart_argument(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == kAutostartArgument; });
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw(std::istreambuf_iterator<char>(in), {});
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    const std::size_t end = raw.find('\0', start);
    args.push_back(raw.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

// Rules whose services have not landed yet are left to them: the interface language on focus
// (locale::apply), permit activity (LeaseManager), the system theme (appearance), the settings
// window's destruction and the main window's hide (macOS integration), the cue-sound preview and
// practice runs, the quick dock's geometry and the current answer's close (assistant).
void on_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event) {
  const std::string& label = window.label();
  if (event.kind != Kind::CloseRequested) return;

  if (label == "settings") {
    event.prevent_close();
    (void)app.emit_to("settings", kSettingsCloseRequestedEvent, nullptr);
  } else if (label == "main") {
    event.prevent_close();
    // A microphone-test start still waiting for its permission prompt gives up.
    if (auto desktop = app.state<DesktopState>()) desktop->microphone_test_generation.fetch_add(1);
  } else if (label == "forced-update" || label == "answer-card") {
    event.prevent_close();
  }
}

void on_presence_run_event(shell::App& app, shell::RunEvent event) {
  if (event != shell::RunEvent::Resumed) return;
  // The quick dock's geometry reconcile joins here once the quick dock exists.
  if (auto presence = app.state<presence::PresenceService>()) (void)presence->send(presence::PresenceReason::SystemWake);
}

void on_second_instance(const shell::App& app, std::span<const std::string> args) {
  const bool autostart = has_autostart_argument(args);
  log::info(kTarget, "second-instance callback arrived",
            {{"operation", "single_instance"}, {"stage", "callback_arrived"}, {"arg_count", args.size()},
             {"autostart", autostart}});
  if (autostart) return;
  // The browser sign-in takes the arguments and the control panel comes forward once those
  // subsystems exist.
  if (!app.window("main")) return;
  auto emitted = app.emit(kAccountRefreshEvent, nullptr);
  log::info(kTarget, "window step", {{"step", "second_instance.account_refresh"},
                                     {"outcome", emitted ? std::string("ok") : emitted.error().message()}});
}

namespace macos_launch {

bool is_login_item_launch() {
  if (!main_thread::is_main_thread()) return false;
  return has_autostart_argument(process_arguments());
}

}  // namespace macos_launch

}  // namespace parlino::app
