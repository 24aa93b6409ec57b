// The keyboard engine: the object through which the program uses global shortcuts. Starting it
// starts the backend supervisor, the event tap, the release guard and the diagnostics worker, and
// hands the owner the receiver of every shortcut event. The static operations work on the
// process-wide state and need no engine.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/uuid.h"
#include "keyboard/state.h"
#include "keyboard/stop_signal.h"

namespace parlino::keyboard {

inline constexpr std::string_view kInitPendingPrefix = "global keyboard initialization pending or unavailable: ";
inline constexpr std::string_view kHookStatePoisoned = "keyboard hook state is poisoned";
inline constexpr std::string_view kHotkeyStatePoisoned = "hotkey state is poisoned";
inline constexpr std::string_view kUnsupportedWebviewKey = "unsupported physical shortcut key";
inline constexpr std::string_view kUnsupportedOnboardingKey = "unsupported onboarding shortcut key";
inline constexpr std::string_view kShortcutSettingsUnavailable = "shortcut settings are unavailable";

class KeyboardEngine {
 public:
  // Blocks up to 3 s for the backend's first start; a backend failure still gives an engine.
  [[nodiscard]] static Result<std::unique_ptr<KeyboardEngine>> start();
  ~KeyboardEngine();
  KeyboardEngine(const KeyboardEngine&) = delete;
  KeyboardEngine& operator=(const KeyboardEngine&) = delete;

  EventReceiver& events() { return events_; }

  // ---- installed shortcuts and status ----
  [[nodiscard]] static Result<void> apply_saved_hotkeys(std::string_view voice, std::string_view assistant,
                                                        std::string_view translation);
  static std::vector<std::string> configured_hotkeys();
  static std::string configured_hotkey_display();
  static std::optional<std::string> configured_translation_hotkey_display();
  static StatusPair global_status();
  static void set_hotkey_enabled(bool enabled);
  static bool retry_global_backend();
  static bool retry_global_without_prompt();

  // ---- press queries of the controller ----
  static std::optional<ShortcutDecision> latest_family_decision(std::uint64_t family_id);
  static bool is_shortcut_press_valid(std::uint64_t press_id, std::uint64_t family_id);
  static std::optional<ShortcutDecision> finalize_shortcut_press(std::uint64_t press_id, std::uint64_t family_id);
  static std::optional<ShortcutDecision> commit_recording_shortcut(std::uint64_t press_id);
  static std::optional<ShortcutDecision> native_recording_release(std::uint64_t family_id, Instant started_at);
  static bool try_begin_recording_capture();

  // ---- the program's web views and the onboarding window ----
  static void webview_focus_changed(std::uint64_t window, bool gained);
  [[nodiscard]] static Result<bool> webview_dom_key(std::uint64_t window, std::string_view code, bool down, bool repeat);
  [[nodiscard]] static Result<bool> onboarding_dom_key(std::uint64_t window, std::string_view code, bool down,
                                                       bool repeat);
  static void set_onboarding_window(std::optional<std::uint64_t> window, bool recording_allowed);
  [[nodiscard]] static Result<void> set_onboarding_translation_hotkey(std::string_view text);
  static bool onboarding_event_stale(Instant at);

  // ---- diagnostics ----
  static Uuid diagnostic_event_id(Instant at);
  static void set_diagnostic_account(std::optional<std::string_view> account, std::uint64_t revision);

  // The application's exit, once the engine has ended: stops and joins the module's threads that
  // outlive an engine (the capture watchdog, the shortcut drain, the permission request, the
  // diagnostics writer, the X11 session watch).
  static void stop_process_threads();

 private:
  KeyboardEngine(std::shared_ptr<StopSignal> shutdown, std::thread hook_thread, EventReceiver events)
      : shutdown_(std::move(shutdown)), hook_thread_(std::move(hook_thread)), events_(std::move(events)) {}

  std::shared_ptr<StopSignal> shutdown_;
  std::thread hook_thread_;
  // Both end as soon as shutdown_ is requested; joined by the destructor.
  std::thread guard_thread_;
  std::thread edge_watcher_thread_;
  EventReceiver events_;
};

// The accessibility watcher's check of one 2 s tick.
void accessibility_watcher_tick(bool& trusted_before);
// Starts "parlino-ax-edge-watcher", which ticks every 2 s and ends as soon as `stop` is requested.
std::thread start_accessibility_edge_watcher(std::shared_ptr<StopSignal> stop);
void request_global_permissions();

}  // namespace parlino::keyboard
