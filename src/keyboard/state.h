// The process-wide state of the keyboard module: the hook state of the press in progress, the
// installed shortcuts, the backend status and the onboarding routing. Its never-waiting flags and
// per-key tables are the module's own (keyboard/internal/flags.h).
// Every value lives until exit; the once-created ones are created race-free on first use.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/thread_set.h"
#include "keyboard/events.h"
#include "keyboard/hotkey_bindings.h"
#include "keyboard/rw_lock.h"
#include "platform/keyboard_tap.h"

namespace parlino::keyboard {

inline constexpr std::size_t kKeyCount = 512;
inline constexpr std::uint32_t kMaskCode = 232;
inline constexpr std::uint32_t kEscape = 27, kEnter = 13, kNumpadEnter = 269, kShiftLeft = 160, kShiftRight = 161;
// The side modifiers in their fixed order.
inline constexpr std::array<std::uint32_t, 8> kSideModifiers{162, 163, 160, 161, 164, 165, 91, 92};
bool is_modifier_code(std::uint32_t code);
bool is_side_modifier(std::uint32_t code);

inline constexpr std::string_view kTarget = "parlino_client::keyboard";
inline constexpr std::string_view kShortTarget = "parlino::keyboard";

using EventSender = rt::Sender<KeyboardEvent>;
using EventReceiver = rt::Receiver<KeyboardEvent>;
using StatusPair = std::pair<bool, std::optional<std::string>>;

// ---- the hook state ----

struct DecisionSlot {
  ShortcutDecision decision;
  std::uint64_t family_id = 0;  // lookup copy
  bool cancelled = false;
  bool released = false;
};

struct HookState {
  std::array<std::optional<DecisionSlot>, 32> decisions;
  Origin origin;
  std::optional<rt::Sender<std::monostate>> voice_bar_wake;
  std::vector<std::uint32_t> owned_keys;
  std::optional<std::uint32_t> primary_key, secondary_key;
  std::array<std::optional<std::uint32_t>, 3> release_slots;
  std::optional<Instant> started_at;
  std::optional<MatchedHotkey> primary_keys, secondary_keys;
  std::optional<EventSender> sender;
  std::uint64_t primary_press_id = 0, secondary_press_id = 0;
  std::uint64_t family_id = 0;
  std::size_t next_decision = 0;
  bool voice_family = false;
  bool conflict_reported = false;
  std::atomic<bool> family_settled{false};
  bool escape_latched = false;
};

// The press reset: every press field back to its initial value; the ring, the escape latch and
// the senders stay.
void reset_press(HookState& state);
// Ending the held press: its ring slots are cancelled, then the press reset.
void end_held_press(HookState& state);

// HOOK_STATE: null until the backend supervisor first starts.
std::mutex* hook_state_mutex();
HookState* hook_state();
// Creates it when missing.
void init_hook_state();

// HOTKEY_BINDINGS: null until first use; created with the defaults.
RwCell<HotkeyBindings>* hotkey_bindings_cell();
RwCell<HotkeyBindings>& hotkey_bindings_or_init();

// ---- hand typing and the onboarding shortcuts ----

// The count of keys typed by hand (any thread, without waiting); `count_manual_input` adds one.
std::uint64_t manual_input_revision();
void count_manual_input();
// ONBOARDING_TRANSLATION_HOTKEYS: null until first written.
RwCell<std::vector<platform::hotkey::VoiceHotkey>>* onboarding_hotkeys_cell();
RwCell<std::vector<platform::hotkey::VoiceHotkey>>& onboarding_hotkeys_or_init();

bool key_is_down_code(std::uint32_t code);

// ---- packed bindings: key i's code in bits 9i..9i+8, the key count from bit 32; 0 none ----

std::uint64_t pack_binding(const platform::hotkey::VoiceHotkey& hotkey);
std::vector<std::uint32_t> unpack_binding(std::uint64_t packed);

// ---- the clock and monotonic stamps ----

// The keyboard clock: the installed keyboard platform's.
Instant now();
// MONOTONIC_CLOCK, created on first use.
Instant monotonic_epoch();
// Nanoseconds since the epoch plus one (an instant before the epoch counts as the epoch);
// saturates at the largest value.
std::uint64_t monotonic_stamp_ns(Instant at);
// Whole milliseconds since the epoch plus one, capped at 2^64 - 1.
std::uint64_t monotonic_stamp_ms(Instant at);

// The platform the engine uses: the installed one, fixed when the engine starts.
platform::KeyboardPlatform& keyboard_platform();
void use_keyboard_platform(std::shared_ptr<platform::KeyboardPlatform> platform);
// Stops and joins the threads of every platform used (the application's exit, after the engine).
void stop_platform_threads();

// The module's own threads (the capture drain watchdog, the deferred-shortcut drain, the
// permission request); the application's exit stops them (`stop_process_threads`).
rt::ThreadSet& module_threads();

// ---- senders ----

void set_shortcut_event_sender(std::optional<EventSender> sender);
std::optional<EventSender> shortcut_event_sender();

// GLOBAL_STATUS_EVENTS: set once; false when already set.
bool install_global_status_events(rt::Sender<StatusPair> sender);

// ---- installed shortcuts and backend status ----

// A copy of the installed shortcuts.
std::optional<HotkeyBindings> configured_hotkeys();
StatusPair global_status();
void set_native_ready();
void set_native_failure(std::string reason);
void notify_global_status();

// ---- the onboarding routing read by processing ----

// The temporary translation shortcut of the onboarding window, when `window` is it; never waits.
std::optional<std::vector<platform::hotkey::VoiceHotkey>> onboarding_translation_hotkeys(std::uint64_t window);

}  // namespace parlino::keyboard
