// What the shell's settings and set-up code call in services that are built by other modules:
// each owner installs its entry when it starts. An entry that is not installed stands for a
// service that is not running, so there is nothing to bring in line and the call succeeds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace parlino::app {

struct Neighbours {
  // voice_bar::recording_sound: the process-wide cue-sound switch and volume (0 to 100).
  std::function<void(bool enabled)> set_cue_sounds_enabled;
  std::function<void(std::uint8_t volume)> set_cue_volume;
  // audio::mute::set_enabled.
  std::function<void(bool enabled)> set_mute_enabled;
  // quick_dock::set_enabled and quick_dock::set_buttons.
  std::function<Result<void>(bool enabled)> quick_dock_set_enabled;
  std::function<Result<void>(std::vector<std::string> buttons)> quick_dock_set_buttons;
  // KeyboardEngine::apply_saved_hotkeys with the voice, assistant and translation shortcuts.
  std::function<Result<void>(std::string_view voice, std::string_view assistant, std::string_view translation)>
      apply_saved_hotkeys;
  // The microphone switch message to the dictation controller (none: the system default);
  // false when the controller's channel is closed.
  std::function<bool(std::optional<std::string> device)> switch_microphone;
  // CapsuleBridge::set_system_notice with the sign-in-required notice (true) or none (false).
  std::function<void(bool sign_in_required)> set_sign_in_notice;
  // browser_login::handle_browser_login_callback: completes a browser sign-in when one of the
  // texts is a sign-in callback URL. Any thread.
  std::function<void(std::span<const std::string> texts)> handle_browser_login_callback;
  // Presents the in-app settings, at a section when one is given.
  std::function<Result<void>(std::optional<std::string> section)> open_settings;
  // quick_dock::queue_geometry_reconcile: the dock re-checks its geometry (one check at a time).
  std::function<void(std::string reason)> quick_dock_reconcile;
  // quick_dock::set_signed_in: whether an account is signed in.
  std::function<void(bool signed_in)> quick_dock_set_signed_in;
  // AssistantService::close_current: closes the answer card and what it shows.
  std::function<void()> close_answer_card;
  // CapsuleBridge::invalidate_notice, when the voice bar is registered.
  std::function<void(std::string_view key)> invalidate_voice_bar_notice;
};

// Replaces the installed entries.
void install_neighbours(Neighbours neighbours);
// A copy of the installed entries.
Neighbours neighbours();

}  // namespace parlino::app
