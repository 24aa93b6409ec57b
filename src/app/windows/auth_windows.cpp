/*
 * Remembers the sign-in flag and tells the quick dock; on sign-out the answer card is closed
 * through its hook or, without one, hidden on the main thread.
 */
#include "app/windows/auth_windows.h"

#include <atomic>

#include "app/neighbours.h"

namespace parlino::app {

namespace {

std::atomic<bool> signed_in_flag{false};

}  // namespace

void sync_auth_windows(const shell::App& app, bool signed_in) {
  // Stored first, so a hook that asks auth_windows_signed_in gets the new value.
  signed_in_flag.store(signed_in);
  const Neighbours n = neighbours();
  if (n.quick_dock_set_signed_in) n.quick_dock_set_signed_in(signed_in);
  if (signed_in) return;
  if (n.close_answer_card) {
    n.close_answer_card();
    return;
  }
  (void)app.post([app] {
    if (auto card = app.window(kAnswerCardWindow)) (void)card->hide();
  });
}

bool auth_windows_signed_in() { return signed_in_flag.load(); }

}  // namespace parlino::app
