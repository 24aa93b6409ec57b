#include "keyboard/release_guard.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/named_thread.h"
#include "keyboard/capture.h"
#include "keyboard/internal/flags.h"
#include "keyboard/processing.h"
#include "keyboard/state.h"

namespace parlino::keyboard::release_guard {
namespace {

// The stop signal of the running guard, which a press start wakes.
std::mutex g_running_m;
std::weak_ptr<StopSignal> g_running;

}  // namespace

bool Guard::idle() const {
  auto* mutex = hook_state_mutex();
  if (!mutex) return true;
  std::unique_lock lock(*mutex, std::try_to_lock);
  return lock && !hook_state()->started_at;
}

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
    {
      std::lock_guard lock(g_running_m);
      g_running = stop;
    }
    return rt::spawn_named_thread("parlino-release-guard", [stop] {
      Guard guard;
      for (;;) {
        // A press that starts between the test and the sleep has woken it already.
        const bool stopped = guard.idle() ? stop->wait_until_woken() : stop->wait_for(std::chrono::milliseconds(250));
        if (stopped) break;
        guard.tick();
      }
    });
  } catch (const std::system_error& e) {
    return fail(Error(std::string(e.what())).context("failed to start residual key release guard"));
  }
}

void press_started() {
  std::shared_ptr<StopSignal> running;
  {
    std::lock_guard lock(g_running_m);
    running = g_running.lock();
  }
  if (running) running->wake();
}

}  // namespace parlino::keyboard::release_guard
