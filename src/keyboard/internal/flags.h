// The never-waiting flags and per-key tables of the keyboard module: one set per process, kept in
// state.cpp. Only the keyboard's own files and its tests include this header (the layer check
// holds every `<module>/internal/` header to its module); other modules change their part through
// `ControllerPort` or the named functions of keyboard/state.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "keyboard/state.h"

namespace parlino::keyboard {

struct HookFlags {
  std::atomic<bool> hotkey_enabled{true};
  // AltRight and AltRight+Space.
  std::atomic<std::uint64_t> voice_diagnostic_binding{(1ull << 32) | 165};
  std::atomic<std::uint64_t> assistant_diagnostic_binding{(2ull << 32) | 165 | (32u << 9)};
  std::atomic<std::uint64_t> translation_diagnostic_binding{0};
  std::atomic<bool> native_backend_active{false}, native_retry_requested{false},
      native_permission_request_pending{false};
  std::array<std::atomic<bool>, kKeyCount> physical_keys{};
  std::array<std::atomic<std::uint8_t>, kKeyCount> binding_hold{};
  std::atomic<std::uint64_t> modifiers_released_at_ms{0};
  std::atomic<std::uint64_t> shortcut_press_sequence{0}, manual_input_revision{0};
  std::atomic<bool> recording_capture_busy{false}, recording_capsule_announced{false},
      assistant_recording_latched{false};
  std::atomic<std::uint64_t> assistant_recording_family{0};
  std::atomic<std::uint64_t> focused_webview{0}, onboarding_window{0}, onboarding_transition_at_ns{0};
  std::atomic<bool> onboarding_recording_allowed{false};
  // Shortcut recording (capture.h); the phase starts at kPhaseIdle.
  std::atomic<bool> capture_active{false}, capture_close_requested{false};
  std::atomic<std::uint8_t> capture_phase{0};
  std::atomic<std::uint64_t> capture_id{0}, capture_window{0}, capture_press_sequence{0};
  std::array<std::atomic<std::uint64_t>, kKeyCount> capture_keys{}, capture_press_tokens{};
  std::array<std::atomic<bool>, kKeyCount> capture_candidate{};
};
HookFlags& hook_flags();

}  // namespace parlino::keyboard
