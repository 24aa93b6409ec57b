// The set-up callback: creates the long-lived services in a fixed order once the shell's event
// loop is ready. Every step has its place in `kSetupOrder`; a module adds its step's body to the
// table in setup.cpp under its name, so the order stays written in one place.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "core/error.h"
#include "history/store.h"
#include "platform/menu_bar.h"
#include "shell/shell.h"

namespace parlino::auth {
class InitialCredentialsRead;
}

namespace parlino::app {

inline constexpr std::string_view kControlPanelUnavailable = "the control panel window is unavailable";
inline constexpr std::string_view kAutostartPending = "pending";
inline constexpr std::string_view kAutostartApplied = "applied";
inline constexpr std::string_view kAutostartSkipped = "skipped";

// Guard texts of the managed-state registrations that must happen once.
inline constexpr std::string_view kAccountServiceRegistered = "account service was already registered";
inline constexpr std::string_view kPresenceServiceRegistered = "presence service was already registered";
inline constexpr std::string_view kProductivityRegistered = "writing toolkit service was already registered";
inline constexpr std::string_view kTransformsRegistered = "transforms service was already registered";
inline constexpr std::string_view kVoicePermitsRegistered = "voice permit manager was already registered";
inline constexpr std::string_view kOnboardingRegistered = "onboarding service was already registered";
inline constexpr std::string_view kHistoryRetryRegistered = "history retry service was already registered";
inline constexpr std::string_view kUpdatesRegistered = "desktop updater was already registered";
inline constexpr std::string_view kStatisticsRegistered = "account statistics service was already registered";
inline constexpr std::string_view kDictionaryRegistered = "dictionary service was already registered";
inline constexpr std::string_view kAssistantRegistered = "Assistant service was already registered";

inline constexpr std::array<std::string_view, 47> kSetupOrder{
    "main_thread_registration", "setup_start",           "forced_update_gate",       "launched_at_login",
    "launch_at_login_default",  "history_operations",    "main_window_lookup",       "main_window_title",
    "account_manager",          "cached_account_recovery", "account_manager_registration", "deep_links",
    "account_change_listener",  "account_statistics",    "presence",                 "dictionary",
    "post_insert_learning",     "writing_toolkit",       "transforms",
    "setup_services_ready",     "quick_dock",            "dictionary_notice",        "setup_tool_windows_ready",
    "menu_bar_item",            "settings_entry",        "termination_handler",      "application_menu",
    "main_window_visibility",   "voice_bar",             "appearance",               "session_notice_forwarder",
    "recording_sounds",         "assistant",             "onboarding",               "onboarding_listener",
    "updates",                  "voice_permits",         "history_retry",            "browser_sign_in",
    "startup_credential_task",  "startup_dictionary_task", "keyboard_capture_bridge", "session_controller",
    "setup_session_ready",      "controller_services",   "page_keyboard_bridge",     "controller_task",
};

// What app::run hands to the set-up.
struct SetupCaptures {
  history::HistoryStore history;
  std::string display_name;
  std::string product_id;
  config::AppConfig config;
  bool autostart = false;  // "--autostart" was among the arguments
  std::string website;     // the brand's website, the account website's origin
  platform::AboutInfo about;  // what the application menu's About window shows
  // The account storage's first read, started ahead; none: the account step reads it itself.
  std::shared_ptr<auth::InitialCredentialsRead> credentials{};
};

// Runs the steps that exist, in order; the first failing step ends the set-up with its error.
// Each finished step is logged at debug level ("setup step finished", field `step`).
[[nodiscard]] Result<void> run_setup(shell::App& app, SetupCaptures captures);

// A guarded registration: fails with `guard` when a value of the type is already registered.
template <class T>
[[nodiscard]] Result<void> manage_once(const shell::App& app, std::shared_ptr<T> value, std::string_view guard) {
  if (!app.manage(std::move(value))) return fail(guard);
  return {};
}

}  // namespace parlino::app
