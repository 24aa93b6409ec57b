// The keyboard engine as the dictation controller calls it. `engine_port()` is the engine itself;
// tests script their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/channel.h"
#include "core/error.h"
#include "core/uuid.h"
#include "keyboard/events.h"

namespace parlino::keyboard {

class ControllerPort {
 public:
  virtual ~ControllerPort() = default;

  [[nodiscard]] virtual Result<void> apply_saved_hotkeys(std::string_view voice, std::string_view assistant,
                                                         std::string_view translation) = 0;
  // Starts the engine; the receiver of its events.
  [[nodiscard]] virtual Result<rt::Receiver<KeyboardEvent>> start() = 0;
  // Stores the voice bar's frame-request sender in the hook state (nothing when it is unavailable).
  virtual void set_frame_request_sender(rt::Sender<std::monostate> sender) = 0;
  // Switches the process-wide hotkeys; a change queues "enabled_changed" and publishes the status.
  virtual void set_hotkey_enabled(bool enabled) = 0;
  // Whether the process is trusted to watch the keyboard.
  virtual bool trusted() = 0;
  virtual void set_diagnostic_account(std::optional<std::string_view> account, std::uint64_t revision) = 0;
  virtual std::string configured_hotkey_display() = 0;
  virtual std::optional<std::string> configured_translation_hotkey_display() = 0;
  virtual Uuid diagnostic_event_id(Instant at) = 0;

  virtual bool is_shortcut_press_valid(std::uint64_t press_id, std::uint64_t family_id) = 0;
  virtual std::optional<ShortcutDecision> finalize_shortcut_press(std::uint64_t press_id, std::uint64_t family_id) = 0;
  virtual std::optional<ShortcutDecision> latest_family_decision(std::uint64_t family_id) = 0;
  virtual void commit_recording_shortcut(std::uint64_t press_id) = 0;
  virtual std::optional<ShortcutDecision> native_recording_release(std::uint64_t family_id, Instant started_at) = 0;
  virtual bool try_begin_recording_capture() = 0;
  virtual bool onboarding_event_stale(Instant at) = 0;
  // Whether a key of the shortcut, or of a configured shortcut sharing a key with it, is down.
  virtual bool family_keys_held(const MatchedHotkey& hotkey) = 0;
  // Whether a key of the shortcut is down.
  virtual bool keys_down(const MatchedHotkey& hotkey) = 0;
  // The engine's diagnostic context id; empty before the engine made it.
  virtual std::string context_id() = 0;
  // Plays the stop cue when the start was announced (RECORDING_CAPSULE_ANNOUNCED).
  virtual void recording_stop_feedback() = 0;
};

// The running engine's port; the engine starts on the first start(). `stop_cue` plays the
// recording's stop cue (none: the cue is dropped).
std::unique_ptr<ControllerPort> engine_port(std::function<void()> stop_cue = {});

}  // namespace parlino::keyboard
