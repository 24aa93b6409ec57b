/*
 * Turns key events into shortcut events and swallow proposals. native_input updates the key tables
 * and builds an input, handle_shortcut_input runs it through a Dispatcher under the hook state
 * lock, and finish_key_delivery has the last word. An input that meets a busy state or bindings
 * lock is queued with its held keys and replayed in order, by the next input or by a drain thread.
 * A press and its longer extensions form one family, whose newest decision is announced once as
 * Resolved and ends with Released.
 */
#include "keyboard/processing.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "context/foreground.h"
#include "keyboard/capture.h"
#include "keyboard/key_verdict.h"
#include "keyboard/diagnostics.h"
#include "keyboard/internal/flags.h"
#include "keyboard/release_guard.h"
#include "keyboard/tap.h"

namespace parlino::keyboard {
namespace {

using platform::hotkey::VoiceHotkey;

void record(const ShortcutInput& input, std::string_view word) {
  log_input(input, diagnostic_role(input.code), "decision", word);
}

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}
void own(HookState& s, std::uint32_t code) {
  if (!contains(s.owned_keys, code)) s.owned_keys.push_back(code);
}

std::vector<std::uint32_t> codes_of(const MatchedHotkey& keys) {
  std::vector<std::uint32_t> codes;
  for (const auto& k : keys.slots)
    if (k) codes.push_back(k->physical_code());
  return codes;
}
std::vector<std::uint32_t> codes_of(const VoiceHotkey& hk) {
  std::vector<std::uint32_t> codes;
  for (const auto& k : hk.keys()) codes.push_back(k.physical_code());
  return codes;
}
bool all_in(const std::vector<std::uint32_t>& inner, const std::vector<std::uint32_t>& outer) {
  return std::all_of(inner.begin(), inner.end(), [&](auto c) { return contains(outer, c); });
}

// A cancelled slot makes later resolution answer with no decision, so the family's key-up sends
// neither Resolved nor Released.
void cancel_family_slots(HookState& s) {
  for (auto& slot : s.decisions)
    if (slot && slot->family_id == s.family_id) slot->cancelled = true;
}

struct Binding {
  ShortcutKind kind;
  // Points into the installed bindings or the dispatcher's own onboarding list, so it holds only
  // while the read guard and the dispatcher live.
  const VoiceHotkey* hotkey;
};

// ---- deferred store ----

struct DeferredShortcuts {
  // Guards the queue only; the two flags are atomics, so they can be set without it.
  std::mutex m;
  std::deque<ShortcutInput> queue;
  std::atomic<bool> drain_scheduled{false};
  std::atomic<bool> cancel_pending{false};
};
DeferredShortcuts& deferred() {
  static DeferredShortcuts store;
  return store;
}

static_assert(HeldKeys().size() == kKeyCount);

// A deferred input keeps the keys held as it happened: by the time it is processed, the keys of
// a chord can be up again.
ShortcutInput with_held_keys(ShortcutInput input) {
  // An input that was queued before keeps its first snapshot. Taking a new one would record keys
  // as they are now, not as they were at the event.
  if (input.held) return input;
  HeldKeys held;
  for (std::uint32_t c = 0; c < kKeyCount; ++c)
    if (key_is_down_code(c)) held.set(c);
  input.held = held;
  return input;
}

// The foreign-chord cancellation that met a busy lock: it runs before any deferred input.
void run_pending_cancellation(HookState& s) {
  if (deferred().cancel_pending.exchange(false)) cancel_pressed_shortcut(s);
}

// Lives for one input, with the state lock and the bindings' read guard held by the caller. The
// constructor settles which bindings count at this moment, and run() sends the event to the
// handler for its kind.
class Dispatcher {
 public:
  Dispatcher(HookState& s, const ShortcutInput& in, const HotkeyBindings& installed) : s_(s), in_(in) {
    bool latched = hook_flags().assistant_recording_latched.load();
    active_ = s.primary_keys ? s.primary_keys : s.secondary_keys;
    // During a latched assistant recording, voice and translation bindings drop out unless the
    // active press belongs to the latched family.
    assistant_only_ = latched && (!active_ || hook_flags().assistant_recording_family.load() != s.family_id);
    auto onboarding = hook_flags().onboarding_window.load();
    // With shortcuts switched off, they still work while the onboarding window is in the
    // foreground.
    enabled_ = hook_flags().hotkey_enabled.load() || (onboarding != 0 && onboarding == in.foreground);
    onboarding_ = onboarding_translation_hotkeys(in.foreground);
    // The order sets the precedence, because first_match stops at the first hit: assistant, then
    // voice, then translation.
    for (const auto& hk : installed.assistant) bindings_.push_back({ShortcutKind::Assistant, &hk});
    if (!assistant_only_) {
      for (const auto& hk : installed.voice) bindings_.push_back({ShortcutKind::Voice, &hk});
      for (const auto& hk : onboarding_ ? *onboarding_ : installed.translation)
        bindings_.push_back({ShortcutKind::Translation, &hk});
    }
  }

  DispatchResult run() {
    auto& s = s_;
    const auto code = in_.code;
    if (code == kMaskCode) {
      clear_mask_code();
      return handled(true);
    }
    if (!s.sender) return handled(false);
    held_trigger_ = s.primary_key ? s.primary_key : s.secondary_key;
    if (code == kEscape && !in_.down) {
      s.escape_latched = false;
      return handled(false);
    }
    if (code == kEscape) return escape_down();
    if (!in_.down) return key_up();
    if (in_.repeat) return repeat_down();
    return fresh_down();
  }

 private:
  DispatchResult handled(bool swallow) { return {false, swallow, in_}; }

  bool release_slot_holds(std::uint32_t code) const {
    return std::any_of(s_.release_slots.begin(), s_.release_slots.end(), [&](auto& c) { return c == code; });
  }
  std::vector<std::uint32_t> active_codes() const { return active_ ? codes_of(*active_) : std::vector<std::uint32_t>{}; }

  // Drops the current family and lets Escape through to the application. The latch, cleared by the
  // key-up, keeps one physical press from reporting twice.
  DispatchResult escape_down() {
    auto& s = s_;
    if (in_.repeat || s.escape_latched) {
      record(in_, "escape_repeat_or_duplicate");
      return handled(false);
    }
    s.escape_latched = true;
    s.family_settled.store(true, std::memory_order_release);
    cancel_family_slots(s);
    (void)s.sender->send(EscapePressed{in_.at});
    return handled(false);
  }

  // A repeat never starts a press. It is swallowed if the key belongs to the current one, so
  // holding a shortcut down does not type into the application.
  DispatchResult repeat_down() {
    auto& s = s_;
    auto code = in_.code;
    if (contains(s.owned_keys, code) || release_slot_holds(code) || (held_trigger_ && *held_trigger_ == code))
      return handled(true);
    if (!active_) return handled(false);
    return handled(contains(active_codes(), code));
  }

  const Binding* first_match() const {
    for (const auto& b : bindings_)
      if (hotkey_matches_with(*b.hotkey, in_)) return &b;
    return nullptr;
  }

  // Recognises a step towards a longer binding that matches nothing yet. With AltRight active and
  // a binding AltRight+ShiftLeft+Space, ShiftLeft is kept as part of the press and is not reported
  // as a conflict.
  bool waiting_chord() const {
    auto active = active_codes();
    for (const auto& b : bindings_) {
      auto codes = codes_of(*b.hotkey);
      if (contains(codes, in_.code) && all_in(active, codes) && active.size() < codes.size() &&
          !unexpected_key_is_down(*b.hotkey, in_))
        return true;
    }
    return false;
  }

  // A key already in the active press is owned again without a new press. Otherwise a match either
  // starts a family or extends the active one. With voice on AltRight and the assistant on
  // AltRight+Space, AltRight records press 1 of family 1; Space then records press 2 of the same
  // family, superseding press 1.
  DispatchResult fresh_down() {
    auto& s = s_;
    auto code = in_.code;
    if (held_trigger_ && *held_trigger_ == code) {
      own(s, code);
      return handled(true);
    }
    if (active_ && contains(active_codes(), code)) {
      own(s, code);
      return handled(true);
    }
    if (!enabled_) return no_match();
    const Binding* match = first_match();
    if (!match) {
      if (!active_) return no_match();
      if (waiting_chord()) {
        own(s, code);
        return handled(true);
      }
      return no_match();
    }
    if (!active_) return record_press(*match, false);
    auto active = active_codes();
    auto matched = codes_of(*match->hotkey);
    if (active.size() < matched.size() && all_in(active, matched)) {
      // A settled family can no longer change its meaning, so the longer match is swallowed but
      // records no press.
      if (s.family_settled.load(std::memory_order_acquire)) {
        (void)resolve_shortcut_family_with_outcome(s, s.family_id);
        own(s, code);
        return handled(true);
      }
      return record_press(*match, true);
    }
    // A second binding that does not extend the active press.
    if (s.voice_family) return conflict("chord_conflict_second_binding");
    if (s.family_settled.load(std::memory_order_acquire) || s.conflict_reported) return handled(false);
    return conflict("chord_conflict_second_binding");
  }

  DispatchResult no_match() {
    auto& s = s_;
    if (s.voice_family) return conflict("chord_conflict");
    if (!active_ || s.family_settled.load(std::memory_order_acquire) || s.conflict_reported) return enter();
    return conflict("chord_conflict");
  }

  // Cancels the family but keeps the active and owned keys, so their repeats and releases are
  // still swallowed. The foreign key passes. Clearing voice_family and setting conflict_reported
  // stops the next foreign key from reporting again.
  DispatchResult conflict(std::string_view word) {
    auto& s = s_;
    s.family_settled.store(true, std::memory_order_release);
    cancel_family_slots(s);
    s.voice_family = false;
    s.conflict_reported = true;
    record(in_, word);
    (void)s.sender->send(ChordConflict{in_.at});
    return handled(false);
  }

  DispatchResult enter() {
    if (in_.code == kEnter || in_.code == kNumpadEnter)
      (void)s_.sender->send(
          EnterPressed{input_key_is_down(in_, kShiftLeft) || input_key_is_down(in_, kShiftRight), in_.at});
    return handled(false);
  }

  DispatchResult record_press(const Binding& match, bool extension) {
    auto& s = s_;
    // Counting starts at 1, which leaves 0 to mean that no press is superseded.
    auto press_id = hook_flags().shortcut_press_sequence.fetch_add(1) + 1;
    auto family_id = extension ? s.family_id : press_id;
    auto started = extension && s.started_at ? *s.started_at : in_.at;
    std::uint64_t current_press = s.secondary_keys ? s.secondary_press_id : s.primary_press_id;
    std::uint64_t superseded = extension ? current_press : 0;
    MatchedHotkey keys(*match.hotkey);
    Pressed pressed{match.kind, family_id, press_id, keys, in_.at, started, extension, superseded, in_.origin,
                    in_.focused};
    // The event goes out before the state changes. If the queue refuses it, the key passes and no
    // half-recorded press remains.
    if (!s.sender->send(pressed)) return handled(false);
    if (held_trigger_) {
      for (auto& slot : s.release_slots)
        if (!slot) {
          // The earlier trigger is parked in a free slot, where repeat_down and key_up look
          // besides the owned keys.
          slot = *held_trigger_;
          break;
        }
    }
    // Both places are cleared because an extension can change the kind. A leftover primary entry
    // would win over the new assistant press in the next dispatcher's constructor.
    s.primary_key.reset();
    s.primary_keys.reset();
    s.primary_press_id = 0;
    s.secondary_key.reset();
    s.secondary_keys.reset();
    s.secondary_press_id = 0;
    s.voice_family = match.kind == ShortcutKind::Voice || match.kind == ShortcutKind::Translation;
    if (match.kind == ShortcutKind::Assistant) {
      s.secondary_key = in_.code;
      s.secondary_keys = keys;
      s.secondary_press_id = press_id;
    } else {
      s.primary_key = in_.code;
      s.primary_keys = keys;
      s.primary_press_id = press_id;
    }
    s.conflict_reported = false;
    s.origin = in_.origin;
    // An extension keeps the family id and the start time of the first press, so its events report
    // the whole gesture.
    if (!extension) {
      s.started_at = in_.at;
      s.family_settled.store(false, std::memory_order_release);
      s.family_id = press_id;
      release_guard::press_started();
    }
    // Owning the complete combination, not just its trigger, delays Released until the last of its
    // keys is up.
    s.owned_keys = codes_of(*match.hotkey);
    ShortcutDecision decision{extension, superseded, in_.origin, in_.focused, in_.at,
                              s.started_at.value_or(in_.at), keys, s.family_id, press_id, false, match.kind};
    s.decisions[s.next_decision] = DecisionSlot{decision, s.family_id, false, false};
    // The slots form a ring: once it is full, a new decision overwrites the oldest one.
    s.next_decision = (s.next_decision + 1) % s.decisions.size();
    auto matched = codes_of(*match.hotkey);
    // The decision waits while a longer binding could still follow. With AltRight and
    // AltRight+Space installed, AltRight stays open, while AltRight+Space resolves at once.
    bool longer = std::any_of(bindings_.begin(), bindings_.end(), [&](const Binding& b) {
      auto codes = codes_of(*b.hotkey);
      return codes.size() > matched.size() && all_in(matched, codes);
    });
    if (!longer) (void)resolve_shortcut_family_with_outcome(s, s.family_id);
    log_input(in_, platform::hotkey::shortcut_kind_name(match.kind), "decision", "queued");
    return handled(true);
  }

  // The first owned key to go up settles the family, and the last one ends the press. For
  // AltRight+Space, releasing Space resolves and is swallowed; releasing AltRight then sends
  // Released and resets the press.
  DispatchResult key_up() {
    auto& s = s_;
    auto code = in_.code;
    auto owned = std::find(s.owned_keys.begin(), s.owned_keys.end(), code);
    if (owned != s.owned_keys.end()) {
      s.owned_keys.erase(owned);
      auto [decision, word] = resolve_shortcut_family_with_outcome(s, s.family_id);
      ShortcutInput logged = in_;
      std::optional<std::string_view> label = diagnostic_role(code);
      if (decision) {
        logged.at = decision->started_at;
        label = platform::hotkey::shortcut_kind_name(decision->kind);
      }
      log_input(logged, label, "decision", word);
      if (!s.owned_keys.empty()) return handled(true);
      // Escape or a conflict has cancelled the family, so the press ends without a Released event.
      if (!decision) {
        reset_press(s);
        return handled(true);
      }
      for (auto& slot : s.decisions)
        if (slot && slot->family_id == decision->family_id && slot->decision.press_id == decision->press_id) {
          slot->released = true;
          break;
        }
      if (s.voice_bar_wake) (void)s.voice_bar_wake->send(std::monostate{});
      (void)s.sender->send(Released{decision->kind, false, decision->family_id, decision->press_id, decision->keys,
                                    in_.at, decision->started_at});
      reset_press(s);
      return handled(true);
    }
    for (auto& slot : s.release_slots)
      if (slot == code) {
        // A slot swallows one release and is then free for another key.
        slot.reset();
        return handled(true);
      }
    record(in_, "no_owned_press");
    return handled(false);
  }

  HookState& s_;
  const ShortcutInput& in_;
  std::optional<MatchedHotkey> active_;
  std::optional<std::uint32_t> held_trigger_;
  bool assistant_only_ = false;
  bool enabled_ = false;
  std::optional<std::vector<VoiceHotkey>> onboarding_;
  std::vector<Binding> bindings_;
};

// Dispatches `inputs` in order; once one comes back busy, the rest join it unprocessed.
// Answers the swallow proposal of the last input when `want_last` and it was handled.
std::pair<std::vector<ShortcutInput>, bool> dispatch_in_order(HookState& s, std::deque<ShortcutInput> inputs) {
  std::vector<ShortcutInput> retry;
  bool last_swallow = false;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Letting a later input pass a busy one could process a release before its press, which would
    // then find nothing to end.
    if (!retry.empty()) {
      retry.push_back(inputs[i]);
      continue;
    }
    auto r = dispatch_shortcut_input(s, inputs[i]);
    if (r.busy)
      retry.push_back(r.input);
    else if (i + 1 == inputs.size())
      last_swallow = r.swallow;
  }
  return {std::move(retry), last_swallow};
}

struct BindingHoldsOnExit {
  Instant at;
  std::uint32_t code;
  // The destructor reports on every return path. Declared ahead of the state lock in
  // handle_shortcut_input, it runs after that lock is released.
  ~BindingHoldsOnExit() { emit_configured_binding_holds(at, code); }
};

}  // namespace

bool native_input(std::uint32_t code, bool down, bool repeat) {
  if (code == kMaskCode || code >= kKeyCount) return false;
  // The table is updated before anything reads it: the modifier stamp and the chord matching both
  // count on this event's own state.
  hook_flags().physical_keys[code].store(down);
  note_capture_transition(code);
  if (is_modifier_code(code)) note_modifier_event(code, down);
  ShortcutInput input;
  auto foreground = context::foreground_window();
  auto webview = hook_flags().focused_webview.load();
  input.origin = webview != 0 && webview == foreground ? Origin::webview(webview) : Origin::native();
  if (foreground != 0 && foreground == webview) {
    auto focused = context::focused_element();
    // The foreground window is read again because it can change during the lookup; the element
    // would then belong to another window.
    if (context::foreground_window() == foreground) input.focused = focused;
  }
  input.at = now();
  input.foreground = foreground;
  input.code = code;
  input.down = down;
  input.repeat = repeat;
  bool proposal = handle_shortcut_input(input);
  bool swallow = finish_key_delivery(code, down, proposal);
  // Only a press that reaches the application counts as manual input; swallowed keys, releases and
  // modifiers do not.
  if (!swallow && down && !is_modifier_code(code)) count_manual_input();
  return swallow;
}

bool handle_shortcut_input(const ShortcutInput& input) {
  BindingHoldsOnExit holds{input.at, input.code};
  clear_mask_code();
  if (input.code == kMaskCode) return true;
  // While a shortcut is being recorded, the capture takes the input and no binding is matched.
  if (hook_flags().capture_active.load()) return capture_input_for(input, false, 0, std::nullopt).consumed;
  auto* mutex = hook_state_mutex();
  if (!mutex) {
    record(input, "state_unavailable");
    return false;
  }
  // The tap must answer at once, so a busy state passes this key and leaves its shortcut handling
  // to the drain.
  std::unique_lock lock(*mutex, std::try_to_lock);
  if (!lock) {
    record(input, "state_busy");
    defer_shortcut_inputs({input});
    return false;
  }
  auto& s = *hook_state();
  run_pending_cancellation(s);
  // Older queued inputs go first, so that presses and releases keep their order.
  auto inputs = take_deferred_inputs();
  inputs.push_back(input);
  auto [retry, swallow] = dispatch_in_order(s, std::move(inputs));
  // This input was last in the list, and everything after a busy one is retried, so a non-empty
  // list always contains it. Its verdict is not known yet, and the key passes.
  bool self_retried = !retry.empty();
  // Unlocked before the drain is scheduled, since the drain waits for the same lock.
  lock.unlock();
  if (!retry.empty()) {
    {
      std::lock_guard q(deferred().m);
      for (auto& r : retry) deferred().queue.push_back(with_held_keys(std::move(r)));
    }
    schedule_deferred_drain();
  }
  return self_retried ? false : swallow;
}

DispatchResult dispatch_shortcut_input(HookState& s, const ShortcutInput& input) {
  auto* cell = hotkey_bindings_cell();
  if (!cell) {
    record(input, "bindings_unavailable");
    return {false, false, input};
  }
  // A busy lock asks for a retry, while missing bindings give a final "pass" that is not queued.
  auto guard = cell->try_read();
  if (!guard) {
    record(input, "bindings_busy");
    return {true, false, input};
  }
  Dispatcher d(s, input, **guard);
  return d.run();
}

bool input_key_is_down(const ShortcutInput& input, std::uint32_t code) {
  if (!input.held) return key_is_down_code(code);
  // A code beyond the snapshot counts as up.
  return code < input.held->size() && input.held->test(code);
}

bool unexpected_key_is_down(const VoiceHotkey& hotkey, const ShortcutInput& input) {
  auto codes = codes_of(hotkey);
  for (std::uint32_t c = 0; c < kKeyCount; ++c)
    if (c != input.code && input_key_is_down(input, c) && !contains(codes, c)) return true;
  return false;
}

// The match is exact, with the input's key as the last one down. AltRight+Space matches on Space
// while AltRight is down, but not if ShiftLeft is down too.
bool hotkey_matches_with(const VoiceHotkey& hotkey, const ShortcutInput& input) {
  auto codes = codes_of(hotkey);
  if (!contains(codes, input.code)) return false;
  for (auto c : codes)
    if (c != input.code && (c == kMaskCode || !input_key_is_down(input, c))) return false;
  return !unexpected_key_is_down(hotkey, input);
}

std::vector<std::vector<std::uint32_t>> registered_binding_key_sets() {
  std::vector<std::vector<std::uint32_t>> sets;
  for (auto* packed : {&hook_flags().voice_diagnostic_binding, &hook_flags().assistant_diagnostic_binding, &hook_flags().translation_diagnostic_binding})
    if (auto codes = unpack_binding(packed->load()); !codes.empty()) sets.push_back(std::move(codes));
  // Onboarding sets are left out while their lock is busy; the three packed bindings are read
  // without one.
  if (auto* cell = onboarding_hotkeys_cell())
    if (auto guard = cell->try_read())
      for (const auto& hk : **guard) sets.push_back(codes_of(hk));
  return sets;
}

bool vk_in_registered_bindings(std::uint32_t code) {
  for (const auto& set : registered_binding_key_sets())
    if (contains(set, code)) return true;
  return false;
}

bool key_belongs_to_registered_combo(std::span<const std::uint32_t> held, std::uint32_t code) {
  std::vector<std::uint32_t> combo(held.begin(), held.end());
  combo.push_back(code);
  std::sort(combo.begin(), combo.end());
  // On a repeat the key can already be among the held ones, and a duplicate would spoil the
  // comparison.
  combo.erase(std::unique(combo.begin(), combo.end()), combo.end());
  for (auto set : registered_binding_key_sets()) {
    std::sort(set.begin(), set.end());
    if (set == combo) return true;
    // With something held, part of a binding is enough, so each step of a longer chord is
    // accepted. With nothing held, only the exact set above counts.
    if (!held.empty() && all_in(combo, set)) return true;
  }
  return false;
}

// Starts over after a gap in the key events. Modifiers are released first, because that step reads
// the holds and key states which are wiped further down.
void native_reset() {
  force_release_owned_modifiers("modifier_force_release_hook_gap");
  reset_key_delivery();
  if (auto* mutex = hook_state_mutex()) {
    std::lock_guard lock(*mutex);
    interrupt_native_shortcut(*hook_state());
  }
  {
    std::lock_guard ledger(capture_ledger_lock());
    for (std::size_t c = 0; c < kKeyCount; ++c) {
      hook_flags().physical_keys[c].store(false);
      hook_flags().capture_keys[c].store(0);
      hook_flags().capture_press_tokens[c].store(0);
      hook_flags().capture_candidate[c].store(false);
    }
    if (hook_flags().capture_active.load()) {
      // A recording in progress starts again from its capturing phase, unless its closing was
      // already requested; then it ends here.
      bool close = hook_flags().capture_close_requested.load();
      hook_flags().capture_phase.store(close ? kPhaseIdle : kPhaseCapturing);
      set_capture_active(!close);
      emit_capture_state(std::nullopt, std::nullopt);
    }
  }
  // The wait for settled modifiers starts anew at the reset, as though all had just gone up.
  hook_flags().modifiers_released_at_ms.store(monotonic_stamp_ms(now()));
}

void reset_active_shortcut() {
  auto* mutex = hook_state_mutex();
  if (!mutex) return;
  std::lock_guard lock(*mutex);
  cancel_pressed_shortcut(*hook_state());
}

// ---- deferred inputs ----

void defer_shortcut_inputs(std::vector<ShortcutInput> inputs) {
  {
    std::lock_guard lock(deferred().m);
    for (auto& i : inputs) deferred().queue.push_back(with_held_keys(std::move(i)));
  }
  schedule_deferred_drain();
}

// Empties the queue in one step, so each input goes to one caller only.
std::deque<ShortcutInput> take_deferred_inputs() {
  std::lock_guard lock(deferred().m);
  return std::exchange(deferred().queue, {});
}

bool deferred_pending() {
  std::lock_guard lock(deferred().m);
  return !deferred().queue.empty() || deferred().cancel_pending.load();
}

void request_deferred_cancellation() {
  // The flag is set before scheduling, so that the drain finds it on its first look.
  deferred().cancel_pending.store(true);
  schedule_deferred_drain();
}

namespace {
void drain_loop(std::stop_token stop) {
  auto& store = deferred();
  for (;;) {
    bool pause = drain_deferred_shortcuts();
    // Cleared before the queue is checked. An input added after the check can then start a new
    // drain; in the opposite order it could find the flag still set and be left waiting.
    store.drain_scheduled.store(false, std::memory_order_release);
    {
      std::lock_guard lock(store.m);
      if (store.queue.empty() && !store.cancel_pending.load()) return;
    }
    if (pause && !rt::wait_unless_stopped(stop, std::chrono::milliseconds(15))) return;
    // If the flag is already set again, a newer drain has taken over and this one leaves.
    if (stop.stop_requested() || store.drain_scheduled.exchange(true)) return;
  }
}
}  // namespace

void schedule_deferred_drain() {
  auto& store = deferred();
  if (store.drain_scheduled.exchange(true)) return;
  try {
    module_threads().start("parlino-shortcut-drain", drain_loop);
  } catch (const std::system_error&) {
    // Without a thread the inputs stay queued, and the cleared flag lets the next deferral try
    // again.
    store.drain_scheduled.store(false);
  }
}

// Waits for the state lock, unlike the tap's path. The result is true if work remains, which makes
// the loop pause before it tries again.
bool drain_deferred_shortcuts() {
  auto* mutex = hook_state_mutex();
  if (!mutex) return deferred_pending();
  std::unique_lock lock(*mutex);
  auto& s = *hook_state();
  run_pending_cancellation(s);
  for (int pass = 0; pass < 8; ++pass) {
    auto inputs = take_deferred_inputs();
    if (inputs.empty()) return false;
    auto [leftover, ignored] = dispatch_in_order(s, std::move(inputs));
    if (leftover.empty()) return false;
    {
      std::lock_guard q(deferred().m);
      // Pushed back in reverse, the leftovers go ahead of newer arrivals in their old order:
      // leftovers 3, 4 and a queue of 5 give 3, 4, 5.
      for (auto it = leftover.rbegin(); it != leftover.rend(); ++it) deferred().queue.push_front(*it);
    }
    // Opening the lock between passes gives the tap's attempt a chance to succeed.
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }
  return true;
}

// ---- family resolution ----

namespace {
std::optional<std::size_t> latest_slot(const HookState& s, std::uint64_t family_id) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < s.decisions.size(); ++i) {
    const auto& slot = s.decisions[i];
    if (!slot || slot->family_id != family_id) continue;
    // Ring positions do not follow time once the ring has wrapped, so the press id decides which
    // slot is newest.
    if (!best || slot->decision.press_id >= s.decisions[*best]->decision.press_id) best = i;
  }
  return best;
}
}  // namespace

std::pair<std::optional<ShortcutDecision>, std::string_view> resolve_shortcut_family_with_outcome(
    HookState& s, std::uint64_t family_id) {
  auto index = latest_slot(s, family_id);
  if (!index || s.decisions[*index]->cancelled) return {std::nullopt, "resolution_unavailable"};
  auto& slot = *s.decisions[*index];
  bool was_queued = slot.decision.queued;
  // Marked before sending, so a decision is announced once: later calls, such as the one on each
  // owned key-up, just return the copy.
  slot.decision.queued = true;
  auto copy = slot.decision;
  // Resolving an older family must not settle the one now held.
  if (family_id == s.family_id) s.family_settled.store(true, std::memory_order_release);
  if (was_queued) return {copy, "resolution_already_queued"};
  if (!s.sender || !s.sender->send(Resolved{copy})) return {copy, "queue_closed"};
  return {copy, "resolution_queued"};
}

// Reads the newest decision without settling or announcing it; a cancelled one counts as none.
std::optional<ShortcutDecision> latest_family_decision_in(const HookState& s, std::uint64_t family_id) {
  auto index = latest_slot(s, family_id);
  if (!index || s.decisions[*index]->cancelled) return std::nullopt;
  return s.decisions[*index]->decision;
}

}  // namespace parlino::keyboard
