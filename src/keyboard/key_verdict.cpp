/*
 * Decides last whether a key event reaches the applications, and keeps what they have seen of each
 * key consistent. Two records work together: the shared hold state of each binding key, and a
 * per-thread record of whether the key's press was passed or swallowed. finish_key_delivery moves
 * both along and posts marked modifier events where the two would drift apart. The rest ends or
 * cancels a held press, forces modifiers up and times how long they have been up.
 */
#include "keyboard/key_verdict.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.h"
#include "keyboard/capture.h"
#include "keyboard/internal/flags.h"
#include "keyboard/processing.h"

namespace parlino::keyboard {
namespace {

using Clock = std::chrono::steady_clock;

// Each thread has its own record, so a reset on another thread leaves the tap thread's untouched.
// The explicit fill is needed because zero means kDeliveryPassed, not "no press".
std::array<std::uint8_t, kKeyCount>& delivery_record() {
  thread_local std::array<std::uint8_t, kKeyCount> record = [] {
    std::array<std::uint8_t, kKeyCount> r;
    r.fill(kDeliveryNone);
    return r;
  }();
  return record;
}

std::uint64_t elapsed_us(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count());
}

std::string list_text(std::span<const std::uint32_t> codes) { return fmt::format("[{}]", fmt::join(codes, ", ")); }

std::uint8_t hold_of(std::uint32_t code) {
  return code < kKeyCount ? hook_flags().binding_hold[code].load() : kHoldIdle;
}
void set_hold(std::uint32_t code, std::uint8_t value) {
  if (code < kKeyCount) hook_flags().binding_hold[code].store(value, std::memory_order_release);
}

// The foreign-chord cancellation never waits on the tap thread: a busy lock hands it to the
// deferred drain.
void cancel_held_press_without_waiting() {
  auto* mutex = hook_state_mutex();
  if (!mutex) return;
  // A blocking lock here would stall the event being decided, so a busy one turns the cancellation
  // into a flag that the drain picks up.
  std::unique_lock lock(*mutex, std::try_to_lock);
  if (!lock) {
    request_deferred_cancellation();
    return;
  }
  cancel_pressed_shortcut(*hook_state());
}

// Makes the release follow the press. After a swallowed press, repeats and the release are
// swallowed even when r is false; after a passed press the release follows r; a release with no
// press on record passes.
bool deliver(std::uint32_t code, bool down, bool r) {
  if (code >= kKeyCount) return false;
  auto& record = delivery_record();
  auto a = record[code];
  if (down) {
    if (a == kDeliveryNone) record[code] = r ? kDeliverySwallowed : kDeliveryPassed;
    if (r || a == kDeliverySwallowed) return true;
    // A binding key that gets through is marked as passed, so a later forced release knows that it
    // went out.
    if (hold_of(code) == kHoldIdle && vk_in_registered_bindings(code)) set_hold(code, kHoldPassed);
    return false;
  }
  record[code] = kDeliveryNone;
  return a == kDeliveryNone ? false : a == kDeliverySwallowed ? true : r;
}

}  // namespace

void reset_key_delivery() { delivery_record().fill(kDeliveryNone); }
std::uint8_t key_delivery(std::uint32_t code) { return code < kKeyCount ? delivery_record()[code] : kDeliveryNone; }

bool finish_key_delivery(std::uint32_t code, bool down, bool swallow) {
  const auto entry = Clock::now();
  bool r = swallow;
  // Read before the hold changes below. It excludes kHoldPassed because that branch posts its own
  // release, and a second one would follow otherwise.
  const bool release_pending =
      code < kKeyCount && delivery_record()[code] == kDeliveryPassed && hold_of(code) != kHoldPassed;

  if (down) {
    std::vector<std::uint32_t> held;
    for (auto m : kSideModifiers)
      if (hold_of(m) == kHoldHeld) held.push_back(m);
    // The held modifiers were swallowed, so an application would see a foreign key without them.
    // With AltRight held and a letter pressed that is in no binding with it, the shortcut is
    // cancelled, AltRight is posted as down, and the letter then passes.
    if (!held.empty() && !key_belongs_to_registered_combo(held, code)) {
      cancel_held_press_without_waiting();
      for (auto m : held)
        if (hold_of(m) == kHoldHeld) {
          inject_tagged_modifier(m, true);
          set_hold(m, kHoldReannounced);
          // Recording the press as passed lets the real release through later, which matches the
          // posted down.
          delivery_record()[m] = kDeliveryPassed;
        }
      // A key outside the bindings is logged here as 0, not by its code.
      log::info(kShortTarget, "hotkey_combo_passthrough",
                {{"vk", vk_in_registered_bindings(code) ? code : 0u}, {"elapsed_us", elapsed_us(entry)}});
      return deliver(code, down, false);
    }
  }

  if (vk_in_registered_bindings(code)) {
    auto h = hold_of(code);
    if (h == kHoldPassed || h == kHoldReannounced) {
      // A reannounced modifier has been posted as down, so its real release must pass whatever the
      // proposal says.
      r = r && h == kHoldPassed;
      if (!down) {
        if (r) {
          // The application saw this key go down. Since the real release is about to be swallowed,
          // a marked one takes its place.
          std::uint32_t one[] = {code};
          (void)release_os_visible_keys(one, "os_visible_up_swallowed");
        }
        set_hold(code, kHoldIdle);
        log::info(kShortTarget, "hotkey_binding_swallow",
                  {{"vk", code},
                   {"action", "up_passthrough"},
                   {"hold", static_cast<std::uint64_t>(h)},
                   {"elapsed_us", elapsed_us(entry)}});
      }
    } else if (!down && h == kHoldHeld) {
      set_hold(code, kHoldIdle);
      log::info(kShortTarget, "hotkey_binding_swallow",
                {{"vk", code}, {"action", "up"}, {"elapsed_us", elapsed_us(entry)}});
      r = true;
    } else if (down) {
      std::vector<std::uint32_t> gathered;
      // A key shared by several bindings is gathered once. On a repeat the list already contains
      // the key itself, which the combination check tolerates.
      for (const auto& set : registered_binding_key_sets())
        for (auto c : set)
          if (hold_of(c) == kHoldHeld && std::find(gathered.begin(), gathered.end(), c) == gathered.end())
            gathered.push_back(c);
      // With nothing held, a key is taken only if it is a whole binding by itself. For bindings
      // AltRight and AltRight+Space, Space alone passes, but Space after a held AltRight is
      // swallowed.
      if (key_belongs_to_registered_combo(gathered, code)) {
        set_hold(code, kHoldHeld);
        delivery_record()[code] = kDeliverySwallowed;
        r = true;
        log::info(kShortTarget, "hotkey_binding_swallow",
                  {{"vk", code}, {"action", "down"}, {"elapsed_us", elapsed_us(entry)}});
      } else {
        log::info(kShortTarget, "hotkey_binding_passthrough_idle",
                  {{"vk", code}, {"held", list_text(gathered)}, {"elapsed_us", elapsed_us(entry)}});
      }
    }
  }

  if (!down && code < kKeyCount && delivery_record()[code] == kDeliveryPassed && r && release_pending) {
    delivery_record()[code] = kDeliveryNone;
    std::uint32_t one[] = {code};
    (void)release_os_visible_keys(one, "delivered_down_up_swallowed");
    return true;
  }
  return deliver(code, down, r);
}

void note_modifier_event(std::uint32_t, bool down) {
  if (down) {
    hook_flags().modifiers_released_at_ms.store(0);
    return;
  }
  // The released key's own entry already holds its new state.
  bool other_down =
      std::any_of(kSideModifiers.begin(), kSideModifiers.end(), [](auto m) { return key_is_down_code(m); });
  // Zero means that no settled release is on record, so a modifier still down keeps the clock
  // stopped.
  hook_flags().modifiers_released_at_ms.store(other_down ? 0 : monotonic_stamp_ms(now()));
}

namespace {

// Milliseconds since the release stamp `stamp` (not 0).
std::uint64_t since_release(std::uint64_t stamp) {
  auto current = monotonic_stamp_ms(now()) - 1;
  // Unsigned subtraction would wrap if the stamp were the later one, so that case gives 0. Stamps
  // 501 and 751 give 750 - 500 = 250 ms.
  return current > stamp - 1 ? current - (stamp - 1) : 0;
}

}  // namespace

std::optional<std::chrono::milliseconds> modifiers_up_for() {
  auto stamp = hook_flags().modifiers_released_at_ms.load();
  if (stamp == 0) return std::nullopt;
  return std::chrono::milliseconds(since_release(stamp));
}

// Asks the tap's own table and the platform in turn, since either can know of a modifier that the
// other missed.
bool modifier_state_stable_for(std::chrono::nanoseconds duration) {
  auto stamp = hook_flags().modifiers_released_at_ms.load();
  if (stamp == 0) return false;
  auto wanted = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
  if (since_release(stamp) < wanted) return false;
  for (auto m : kSideModifiers)
    if (key_is_down_code(m)) return false;
  auto& platform = keyboard_platform();
  for (auto m : kSideModifiers)
    if (auto key = platform.key_code(m); key && platform.key_state(*key)) return false;
  // A modifier pressed and released during the checks leaves a new stamp or 0, so an unchanged
  // stamp rules that out.
  return hook_flags().modifiers_released_at_ms.load() == stamp;
}

void inject_tagged_modifier(std::uint32_t code, bool down) {
  auto& platform = keyboard_platform();
  if (auto key = platform.key_code(code)) platform.post_marked(*key, down);
}

// Posts a marked release for each code. The result says whether 164, 165 or 18 was among them,
// which the forced release reports as alt_released; an empty list posts nothing.
bool release_os_visible_keys(std::span<const std::uint32_t> codes, std::string_view reason) {
  if (codes.empty()) return false;
  bool menu_masked = std::any_of(codes.begin(), codes.end(), [](auto c) { return c == 164 || c == 165 || c == 18; });
  for (auto c : codes) inject_tagged_modifier(c, false);
  log::info(kTarget, "tagged release for OS-visible keys",
            {{"operation", "keyboard_binding"},
             {"reason", reason},
             {"released", list_text(codes)},
             {"menu_masked", menu_masked}});
  return menu_masked;
}

bool force_release_owned_modifiers(std::string_view reason) {
  const auto entry = Clock::now();
  std::vector<std::uint32_t> released;
  for (auto m : kSideModifiers) {
    auto h = hold_of(m);
    bool down = key_is_down_code(m);
    // These presses went out to applications, so they are released even if the tap's table already
    // shows the key up. A held or idle key is released only while it is down.
    if (h == kHoldPassed || h == kHoldReannounced) {
      released.push_back(m);
      set_hold(m, kHoldIdle);
    } else if (h == kHoldHeld) {
      if (down) released.push_back(m);
      set_hold(m, kHoldIdle);
    } else if (down && vk_in_registered_bindings(m)) {
      released.push_back(m);
    }
  }
  bool alt = release_os_visible_keys(released, reason);
  reset_key_delivery();
  log::info(kShortTarget, "modifier_force_release",
            {{"reason", reason},
             {"released", list_text(released)},
             {"alt_released", alt},
             {"elapsed_us", elapsed_us(entry)}});
  return alt;
}

// A web view press is reported as cancelled to its window. A native one reports a conflict only
// for the voice family or for an assistant press not yet settled; a settled assistant press ends
// without an event.
void cancel_pressed_shortcut(HookState& s) {
  if (s.sender) {
    if (s.origin.kind == Origin::Kind::WebView) {
      (void)s.sender->send(WebViewPressCancelled{s.origin.window});
    } else if (s.origin.kind == Origin::Kind::Native &&
               (s.voice_family || (s.secondary_keys && !s.family_settled.load(std::memory_order_acquire)))) {
      log::info(kTarget, "held shortcut reset by hook maintenance or a foreign key",
                {{"operation", "keyboard_hook"}, {"keyboard_phase", "chord_conflict_reset"}});
      (void)s.sender->send(ChordConflict{now()});
    }
  }
  end_held_press(s);
}

// Unlike a cancellation, this reports a release for the newest live decision, with the flag true
// where a normal key-up sends false. Without such a decision it falls back to cancelling.
void interrupt_native_shortcut(HookState& s) {
  auto latest = latest_family_decision_in(s, s.family_id);
  if (!latest) {
    cancel_pressed_shortcut(s);
    return;
  }
  if (s.sender) {
    (void)s.sender->send(
        Released{latest->kind, true, latest->family_id, latest->press_id, latest->keys, now(), latest->started_at});
    if (s.origin.kind == Origin::Kind::WebView) (void)s.sender->send(WebViewPressCancelled{s.origin.window});
  }
  end_held_press(s);
}

void emit_configured_binding_holds(Instant at, std::uint32_t code) {
  auto sender = shortcut_event_sender();
  if (!sender) return;
  auto* cell = hotkey_bindings_cell();
  if (!cell) return;
  // A report is dropped rather than waited for when the bindings are being changed.
  auto guard = cell->try_read();
  if (!guard) return;
  for (const auto& [kind, hotkey] : (*guard)->iter()) {
    auto keys = hotkey.get().keys();
    if (std::none_of(keys.begin(), keys.end(), [&](const auto& k) { return k.physical_code() == code; })) continue;
    BindingHold report{kind, {}, {}, at};
    std::size_t held = 0;
    for (std::size_t i = 0; i < keys.size() && i < 3; ++i) {
      report.binding[i] = keys[i];
      // Held keys are packed to the front while binding keys keep their places. For AltRight+Space
      // with only Space down, held[0] is Space although it is binding[1].
      if (key_is_down_code(keys[i].physical_code())) report.held[held++] = keys[i];
    }
    (void)sender->send(report);
  }
}

bool reconcile_capture_owned_keys() {
  bool still_down = false;
  for (std::uint32_t c = 0; c < kKeyCount; ++c) {
    auto word = hook_flags().capture_keys[c].load();
    if ((word & 3) == 0) continue;
    // The mask code is given up even if it is recorded as down; other owned keys stay until they
    // are up.
    if (c != kMaskCode && hook_flags().physical_keys[c].load()) {
      still_down = true;
      continue;
    }
    // Only the two low bits are cleared, so a word of 13 becomes 12. A failed exchange reloads the
    // word, which keeps a concurrent change to the upper bits.
    while (!hook_flags().capture_keys[c].compare_exchange_weak(word, word & ~std::uint64_t{3})) {}
    hook_flags().capture_press_tokens[c].store(0);
    hook_flags().physical_keys[c].store(false);
  }
  return still_down;
}

namespace {
std::terminate_handler g_previous_terminate = nullptr;
// Lets the modifiers go before the process dies, so that none stays down for the desktop. The
// abort covers a previous handler that returns.
void release_then_terminate() {
  force_release_owned_modifiers("modifier_force_release_panic");
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}
}  // namespace

void install_binding_panic_hook() {
  static std::once_flag INSTALLED;
  // A second installation would store this handler as its own predecessor and make it call itself
  // without end.
  std::call_once(INSTALLED, [] { g_previous_terminate = std::set_terminate(release_then_terminate); });
}

}  // namespace parlino::keyboard
