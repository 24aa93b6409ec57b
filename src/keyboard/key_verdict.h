// Each key's verdict and modifier hygiene: the final pass/swallow decision of each tap event, the
// program's marked key posts, forced modifier releases, the modifier-settle check, press
// cancellation and the binding-hold reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "keyboard/state.h"

namespace parlino::keyboard {

inline constexpr std::uint8_t kDeliveryPassed = 0, kDeliverySwallowed = 1, kDeliveryNone = 2;
inline constexpr std::uint8_t kHoldIdle = 0, kHoldHeld = 1, kHoldPassed = 2, kHoldReannounced = 3;

// Runs on the tap thread: the final decision (true = swallow).
bool finish_key_delivery(std::uint32_t code, bool down, bool swallow);
void note_modifier_event(std::uint32_t code, bool down);
void inject_tagged_modifier(std::uint32_t code, bool down);
bool release_os_visible_keys(std::span<const std::uint32_t> codes, std::string_view reason);
bool force_release_owned_modifiers(std::string_view reason);
bool modifier_state_stable_for(std::chrono::nanoseconds duration);
// How long ago the tap saw the last modifier go up with none left down; none while one is down or
// when no release is on record.
std::optional<std::chrono::milliseconds> modifiers_up_for();
// With the HOOK_STATE lock held.
void cancel_pressed_shortcut(HookState& state);
void interrupt_native_shortcut(HookState& state);
void emit_configured_binding_holds(Instant at, std::uint32_t code);
bool reconcile_capture_owned_keys();
void install_binding_panic_hook();
// The calling thread's delivery record, all "no press on record".
void reset_key_delivery();
std::uint8_t key_delivery(std::uint32_t code);

}  // namespace parlino::keyboard
