#include "keyboard/release_guard.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/named_thread.h"
#include "keyboard/capture.h"
#include "keyboard/internal/flags.h"
#include "keyboard/processing.h"
#include "keyboard/state.h"

namespace parlino::keyboard::release_guard {

void Guard::tick() {
  auto* mutex = hook_state_mutex();
  if (!mutex) return;
  std::unique_lock lock(*mutex, std::try_to_lock);
  if (!lock) return;
  const auto& s = *hook_state();
  if (!s.started_at) return;
  auto held_for = std::chrono::duration_cast<std::chrono::seconds>(now() - *s.started_at);
  if (held_for < std::chrono::seconds(10) || s.owned_keys.empty() || hook_flags().capture_active.load() || deferred_pending())
    return;
  // The physical state of the owned keys is not available to the guard: every check is undetermined.
  Logged check{s.family_id, s.primary_press_id, s.secondary_press_id, *s.started_at, "physical_unknown"};
  if (last_ == check) return;
  log::info(kTarget, "residual shortcut state checked",
            {{"operation", "keyboard_release_guard"}, {"keyboard_family_id", s.family_id},
             {"keyboard_press_id", std::max(s.primary_press_id, s.secondary_press_id)}, {"keyboard_phase", "check"},
             {"keyboard_reason", check.status}});
  last_ = check;
}

Result<std::thread> start(std::shared_ptr<StopSignal> stop) {
  try {
    return rt::spawn_named_thread("parlino-release-guard", [stop] {
      Guard guard;
      while (!stop->wait_for(std::chrono::milliseconds(250))) guard.tick();
    });
  } catch (const std::system_error& e) {
    return fail(Error(std::string(e.what())).context("failed to start residual key release guard"));
  }
}

}  // namespace parlino::keyboard::release_guard
