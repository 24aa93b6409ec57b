// Shortcut input processing: every key input from the tap or the program's pages, matched
// against the installed shortcuts under HOOK_STATE; presses go into the decision ring and out to
// the controller as KeyboardEvents. Also the deferred inputs (a busy lock defers, never waits)
// and family resolution with its press queries.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "keyboard/state.h"

namespace parlino::keyboard {

struct DispatchResult {
  bool busy = false;  // the input comes back unprocessed
  bool swallow = false;
  ShortcutInput input;
};

bool native_input(std::uint32_t code, bool down, bool repeat);
bool handle_shortcut_input(const ShortcutInput& input);
DispatchResult dispatch_shortcut_input(HookState& state, const ShortcutInput& input);
// Whether a physical code is down for an input: in its held keys when it was deferred, else now.
bool input_key_is_down(const ShortcutInput& input, std::uint32_t code);
// `input.code` against a binding, with the keys held for that input.
bool hotkey_matches_with(const platform::hotkey::VoiceHotkey& hotkey, const ShortcutInput& input);
bool unexpected_key_is_down(const platform::hotkey::VoiceHotkey& hotkey, const ShortcutInput& input);
std::vector<std::vector<std::uint32_t>> registered_binding_key_sets();
bool vk_in_registered_bindings(std::uint32_t code);
bool key_belongs_to_registered_combo(std::span<const std::uint32_t> held, std::uint32_t code);
void native_reset();
void reset_active_shortcut();

// ---- deferred inputs ----
void defer_shortcut_inputs(std::vector<ShortcutInput> inputs);
std::deque<ShortcutInput> take_deferred_inputs();
bool deferred_pending();
void schedule_deferred_drain();
// Key delivery's press cancellation that met a busy HOOK_STATE: runs before any deferred input.
void request_deferred_cancellation();
bool drain_deferred_shortcuts();

// ---- family resolution (HOOK_STATE held) ----
std::pair<std::optional<ShortcutDecision>, std::string_view> resolve_shortcut_family_with_outcome(
    HookState& state, std::uint64_t family_id);
std::optional<ShortcutDecision> latest_family_decision_in(const HookState& state, std::uint64_t family_id);

}  // namespace parlino::keyboard
