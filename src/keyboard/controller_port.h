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
  // The recording's claim on the microphone against shortcut recording: taken at a start (false
  // while a shortcut is being recorded), given back when the capture ends, taken again when a
  // cancelled recording is resumed.
  virtual bool try_begin_recording_capture() = 0;
  virtual void end_recording_capture() = 0;
  virtual void resume_recording_capture() = 0;
  // Latches the assistant shortcut of a hands-free question to its press family (none: released).
  virtual void set_assistant_latch(std::optional<std::uint64_t> family) = 0;
  virtual bool onboarding_event_stale(Instant at) = 0;
  // Whether a key of the shortcut, or of a configured shortcut sharing a key with it, is down.
  virtual bool family_keys_held(const MatchedHotkey& hotkey) = 0;
  // Whether a key of the shortcut is down.
  virtual bool keys_down(const MatchedHotkey& hotkey) = 0;
  // The engine's diagnostic context id; empty before the engine made it.
  virtual std::string context_id() = 0;
  // Plays the stop cue when the voice bar announced the start.
  virtual void recording_stop_feedback() = 0;
  // The voice bar announced the recording (its capsule and start cue): the stop cue will play.
  virtual void announce_capsule() = 0;
  // Drops the voice bar's announcement without a cue (no recording is active).
  virtual void forget_capsule_announcement() = 0;
  // The counters post-insert learning watches: Enter presses without Shift, and immediate
  // dictation starts outside a practice.
  virtual void signal_enter() = 0;
  virtual void signal_voice_session() = 0;
  virtual std::uint64_t enter_signals() const = 0;
  virtual std::uint64_t voice_session_signals() const = 0;
};

// The running engine's port; the engine starts on the first start(). `stop_cue` plays the
// recording's stop cue (none: the cue is dropped).
std::unique_ptr<ControllerPort> engine_port(std::function<void()> stop_cue = {});

}  // namespace parlino::keyboard
