#include "app/shell_events.h"

#include "app/windows/app_menu.h"

#include "assistant/assistant.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "app/windows/appearance.h"
#include "app/desktop_state.h"
#include "app/windows/language_shell.h"
#include "app/neighbours.h"
#include "app/log_target.h"
#include "asr/lease/lease_manager.h"
#include "auth/auth_state.h"
#include "assistant/assistant.h"
#include "core/log.h"
#include "net/forced_update.h"
#include "keyboard/bridge.h"
#include "locale/language_switch.h"
#include "shell/main_thread.h"
#include "onboarding/onboarding.h"
#include "account/presence.h"
#include "tray/control_panel.h"
#include "quick_dock/dock.h"
#include "quick_dock/hover.h"
#include "voice_bar/recording_sound.h"

namespace parlino::app {
namespace {

using Kind = shell::WindowEvent::Kind;

void hand_to_browser_sign_in(std::span<const std::string> texts) {
  if (auto handle = neighbours().handle_browser_login_callback) handle(texts);
}

// The main window regains the focus: a language that follows the system follows it again.
void follow_system_language(const shell::App& app) {
  auto desktop = app.state<DesktopState>();
  if (!desktop) return;
  auto preference = stored_language_preference(desktop->history);
  if (!preference || !preference->is_system()) return;
  if (locale::state(*preference).resolved_locale == locale::current_locale()) return;
  AppLanguageShell shell(app);
  (void)locale::apply(shell, *preference);
}

// The system theme changed: only an appearance that follows the system follows it.
void follow_system_theme(const shell::App& app, shell::Theme theme) {
  auto desktop = app.state<DesktopState>();
  if (!desktop) return;
  auto settings = desktop->history.ui_settings_snapshot();
  if (!settings) return;
  const auto appearance = settings->find("appearance");
  if (appearance == settings->end() || *appearance != "system") return;
  const bool dark = theme == shell::Theme::Dark;
  update_window_backdrops(app, dark);
  (void)app.emit(kThemeChangedEvent, theme_payload(*settings, dark));
}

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

// The window of a practice run is asked to close or loses the focus (other than to the run's
// answer card): a busy run is interrupted until the controller is idle and the window has the
// focus again.
void interrupt_practice(const shell::App& app, const std::string& label, const shell::WindowEvent& event) {
  const bool leaving = event.kind == Kind::CloseRequested || (event.kind == Kind::Focused && !event.focused);
  if (!leaving) return;
  auto service = app.state<onboarding::Onboarding>();
  if (!service) return;
  auto target = service->active_target();
  if (!target || target->window_label != label) return;
  // The focus went to the practice's own answer card.
  if (event.kind == Kind::Focused && service->accepts_assistant_focus_handoff()) return;
  if (service->is_busy()) service->cancel_run();
}

namespace {

// The quick dock corrects its place after its own geometry changed, looks for the pointer again
// when the window moved, changed size or may have seen the pointer cross into it, and hears of the
// screen's presses while its menu is open; closing or leaving the main or settings window stops a
// running cue preview.
void dock_and_preview_window_event(const shell::App& app, const shell::Window& window, const shell::WindowEvent& event) {
  const std::string& label = window.label();
  if (label == quick_dock::kWindowLabel) {
    if (event.kind == Kind::ScreenPress) quick_dock::on_screen_press(app, window);
    if (event.kind == Kind::Lost) quick_dock::on_window_lost(app, window);
    if (event.kind == Kind::Resized) quick_dock::queue_geometry_reconcile(app, "window_resized");
    if (event.kind == Kind::Moved) quick_dock::queue_geometry_reconcile(app, "window_moved");
    if (event.kind == Kind::ScaleFactorChanged) quick_dock::queue_geometry_reconcile(app, "dpi_changed");
    if (event.kind == Kind::Resized || event.kind == Kind::Moved || event.kind == Kind::PointerCrossing)
      quick_dock::recheck_pointer();
  }
  const bool leaving = event.kind == Kind::CloseRequested || (event.kind == Kind::Focused && !event.focused);
  if ((label == "main" || label == "settings") && leaving) (void)voice_bar::recording_sound::preview(false, 0);
}

}  // namespace

// Rules whose services have not landed yet are left to them: the settings window's destruction
// (macOS integration) and the microphone test's stop message.
void on_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event) {
  const std::string& label = window.label();
  // Any window gaining the focus counts as user activity for permit prewarming.
  if (event.kind == Kind::Focused && event.focused)
    if (auto permits = app.state<asr::lease::LeaseManager>()) permits->note_activity();
  keyboard::webview::on_window_event(window, event);
  dock_and_preview_window_event(app, window, event);
  if (label == "main" && event.kind == Kind::Focused && event.focused) {
    follow_system_language(app);
    // An account that could not be confirmed is checked again at once, not after its back-off.
    if (auto session = app.state<auth::SessionManager>()) auth::recheck_unreachable_session(*session);
  }
  if (label == "main" && event.kind == Kind::ThemeChanged) follow_system_theme(app, event.theme);
  interrupt_practice(app, label, event);
  if (event.kind != Kind::CloseRequested) return;

  if (label == net::forced_update::kWindowLabel) {
    event.prevent_close();
  } else if (label == "settings") {
    event.prevent_close();
    (void)app.emit_to("settings", kSettingsCloseRequestedEvent, nullptr);
  } else if (label == "main") {
    event.prevent_close();
    // A microphone-test start still waiting for its permission prompt gives up, and a running
    // test ends with the main window.
    if (auto desktop = app.state<DesktopState>()) {
      desktop->microphone_test_generation.fetch_add(1);
      (void)desktop->audio_control.send(audio::microphone_test::StopTest{});
    }
    tray::close_main_window(app);
  } else if (label == "forced-update") {
    event.prevent_close();
  } else if (label == assistant::kCardLabel) {
    event.prevent_close();
    if (auto service = app.state<assistant::Assistant>()) (void)service->close_current();
  }
}

void on_presence_run_event(shell::App& app, shell::RunEvent event) {
  if (event != shell::RunEvent::Resumed) return;
  quick_dock::queue_geometry_reconcile(app, "system_resume");
  if (auto presence = app.state<account::presence::PresenceService>())
    (void)presence->send(account::presence::PresenceReason::SystemWake);
}

void on_run_event(shell::App& app, shell::RunEvent event) {
  if (event == shell::RunEvent::Reopen) {
    tray::restore_control_panel(app, "tray");
  } else if (event == shell::RunEvent::Exit) {
    window_observers::cleanup(app);
    shell::set_application_termination_handler(nullptr);
  }
}

bool on_window_shortcut(shell::App& app, shell::Window& window, std::string_view chord) {
  if (window.label() != "main" || chord != "Control+q") return false;
  app_menu::handle_menu_event(app, app_menu::kQuitId);
  return true;
}

void on_second_instance(const shell::App& app, std::span<const std::string> args) {
  const bool autostart = has_autostart_argument(args);
  log::info(kTarget, "second-instance callback arrived",
            {{"operation", "single_instance"}, {"stage", "callback_arrived"}, {"arg_count", args.size()},
             {"autostart", autostart}});
  if (autostart) return;
  hand_to_browser_sign_in(args);
  tray::restore_control_panel(app, "second_instance");
  if (!app.window("main")) return;
  tray::log_window_step("second_instance.account_refresh", app.emit(kAccountRefreshEvent, nullptr));
}

void on_open_url(const shell::App& app, const shell::Json& payload) {
  if (!payload.is_array()) return;
  std::vector<std::string> urls;
  for (const auto& url : payload) {
    if (!url.is_string()) return;
    urls.push_back(url.get<std::string>());
  }
  hand_to_browser_sign_in(urls);
  auto main = app.window("main");
  if (!main) return;
  // Failures of these requests are ignored.
  (void)main->queue_on_main([w = *main]() mutable {
    (void)w.unminimize();
    (void)w.show();
    (void)w.focus();
  });
}

namespace login_launch {

bool is_login_item_launch() {
  if (!shell::main_thread::is_main_thread()) return false;
  return has_autostart_argument(process_arguments());
}

}  // namespace login_launch

}  // namespace parlino::app
