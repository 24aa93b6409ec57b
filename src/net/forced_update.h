// The process-wide forced-update gate: engaged by the first upgrade-required answer of the
// account service or the speech service, or by a mandatory release, and never released in this
// process. While engaged, one small window stays in front offering the update; every other
// window is hidden and the global shortcuts are off.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "net/client_contract.h"
#include "shell/shell.h"

namespace parlino::net::forced_update {

inline constexpr std::string_view kRequiredBodyMessage = "native.update.required.body";
inline constexpr std::string_view kRequiredWorkingMessage = "native.update.required.working";
inline constexpr std::string_view kRequiredFailedMessage = "native.update.required.failed";
inline constexpr std::string_view kWindowLabel = "forced-update";
inline constexpr std::string_view kUpgradeRequiredEvent = "parlino:client-upgrade-required";
inline constexpr std::string_view kLogTarget = "parlino_client::forced_update";
// Hidden, in this order, while the gate is presented.
inline constexpr std::array<std::string_view, 8> kHiddenWindows{
    "main", "settings", "answer-card", "quick-dock", "voice-bar", "dictionary-notice", "rewrite-toast", "test-keyboard"};

enum class Phase { Idle, Working, Error };
std::string_view phase_name(Phase phase);

struct Gate {
  std::string min_version;  // the first non-empty one received
  std::string channel;      // the first non-empty one received
  Phase phase = Phase::Idle;
  std::string message_id = std::string(kRequiredBodyMessage);
  bool blocked = false;
};

// Stores the application handle (replacing an earlier one); presents the window when engaged.
void install(const shell::App& app);
// Engages the gate: fills the empty fields from the requirement. Never fails.
void record(const net::client_contract::UpgradeRequirement& requirement);
// record, then present_with_focus on the stored handle, if any.
void observe(const net::client_contract::UpgradeRequirement& requirement);
// Runs the upgrade recognition on an answer and observes a requirement it yields.
void note_http(std::uint16_t status, std::optional<std::string_view> min_version_header,
               std::optional<std::string_view> channel_header, std::string_view body);
// A mandatory release of `min_version`: install, record, present_with_focus.
void require_release(const shell::App& app, std::string min_version);
// Hides the other windows, switches the shortcuts off, shows or creates the window and emits the
// state; nothing while the gate is not engaged.
void present_with_focus(const shell::App& app);
// Sets phase and message while the gate is engaged.
void set_progress(Phase phase, std::string_view message_id);
// The state document: seven keys in alphabetical order.
nlohmann::ordered_json state_json();
// Creates the window or shows the existing one (main thread).
[[nodiscard]] Result<void> build_window(const shell::App& app);
// The window's title in the interface language; set again after a language change.
void refresh_title(const shell::App& app);
// `forced_update_install`: starts the updater's install when engaged. `request_start` is the
// registered updater's, none when there is none.
nlohmann::ordered_json install_command(const shell::App& app, const std::function<void()>* request_start);

// The updater reported a failure: while engaged, the gate shows "failed" so that a click retries.
void report_update_failure(const shell::App& app);

bool engaged();
Gate snapshot();

// How presenting switches the global shortcuts off; the set-up installs the keyboard engine's.
void install_shortcut_switch(std::function<void()> disable);

}  // namespace parlino::net::forced_update
