/*
 * Returns the keyboard state that outlives a single test to known values. The held press is ended
 * under the hook state's lock; the per-key tables and flags are atomics and are written without
 * it. The default shortcuts are installed near the end, and the status feed is drained last.
 */
#include "keyboard/keyboard_fixture.h"

#include "keyboard/internal/flags.h"

namespace parlino::test {

void reset_keyboard_state() {
  using namespace keyboard;
  // Without a mutex there is no hook state to clean up, so this step is skipped.
  if (auto* mutex = hook_state_mutex()) {
    std::lock_guard lock(*mutex);
    auto& s = *hook_state();
    end_held_press(s);
    s.escape_latched = false;
  }
  for (std::size_t c = 0; c < kKeyCount; ++c) {
    hook_flags().physical_keys[c].store(false);
    hook_flags().binding_hold[c].store(0);
    hook_flags().capture_keys[c].store(0);
    hook_flags().capture_press_tokens[c].store(0);
    hook_flags().capture_candidate[c].store(false);
  }
  reset_key_delivery();
  (void)take_deferred_inputs();
  hook_flags().capture_active.store(false);
  hook_flags().capture_phase.store(kPhaseIdle);
  hook_flags().capture_close_requested.store(false);
  hook_flags().capture_id.store(0);
  hook_flags().capture_window.store(0);
  hook_flags().hotkey_enabled.store(true);
  hook_flags().focused_webview.store(0);
  hook_flags().onboarding_window.store(0);
  hook_flags().onboarding_recording_allowed.store(false);
  hook_flags().onboarding_transition_at_ns.store(0);
  hook_flags().recording_capture_busy.store(false);
  hook_flags().assistant_recording_latched.store(false);
  hook_flags().assistant_recording_family.store(0);
  hook_flags().native_permission_request_pending.store(false);
  (void)KeyboardEngine::set_onboarding_translation_hotkey("");
  (void)KeyboardEngine::apply_saved_hotkeys("AltRight", "AltRight+Space", "");
  // Drained last, so statuses queued by the steps above do not leak into the next test's
  // published().
  while (status_feed().try_recv()) {
  }
}

}  // namespace parlino::test
