// Shortcut recording: while capture is active every key belongs to the capture ledger, which
// decides the recorded combination and reports each change to the settings page.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/channel.h"
#include "keyboard/events.h"
#include "keyboard/state.h"

namespace parlino::keyboard {

inline constexpr std::uint8_t kPhaseIdle = 0, kPhasePreparing = 1, kPhaseCapturing = 2, kPhaseDraining = 3;
inline constexpr std::uint64_t kTransitionStep = 4;

std::mutex& capture_ledger_lock();

struct CaptureKeyEvent {
  std::vector<HotkeyKey> pressed;
  std::vector<HotkeyKey> candidate;
  std::optional<HotkeyKey> key;
  std::uint64_t capture_id = 0;
  std::map<std::string, std::uint64_t> pressed_tokens;
  bool active = false;
  std::optional<bool> down;
  std::uint8_t phase = 0;
};
// The "parlino:hotkey-capture-key" payload.
nlohmann::ordered_json capture_event_json(const CaptureKeyEvent& event);
std::string_view capture_phase_name(std::uint8_t phase);

// CAPTURE_EVENTS: set once; false when already set.
bool install_capture_events(rt::Sender<CaptureKeyEvent> sender);

// Adds one transition step to the key's word.
void note_capture_transition(std::uint32_t code);
// Clears the reserved code 232 in the key tables, with the mask diagnostic when it was set.
void clear_mask_code();

struct CaptureAnswer {
  bool consumed = false;
  std::optional<std::uint64_t> token;
};
CaptureAnswer capture_input_for(const ShortcutInput& input, bool from_page, std::uint64_t capture_id,
                                std::optional<std::uint64_t> press_token);

bool set_capture_mode_for(bool active, std::uint64_t capture_id, std::uint64_t window);
std::optional<std::uint64_t> capture_dom_key(std::uint64_t window, std::uint64_t capture_id, std::string_view code,
                                             bool down, bool repeat, std::optional<std::uint64_t> press_token);

// With the ledger lock held.
void emit_capture_state(std::optional<HotkeyKey> key, std::optional<bool> down);
std::uint64_t assign_capture_press_token(std::uint32_t code);
void arm_capture_drain_watchdog();
std::vector<HotkeyKey> capture_keys_in_press_order(bool candidates);

// The key of a canonical key text: the first code 1..511 whose key has exactly that text.
std::optional<HotkeyKey> key_of_code_text(std::string_view code);

}  // namespace parlino::keyboard
