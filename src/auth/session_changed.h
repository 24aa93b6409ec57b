// A notifier that wakes one waiter per notification and keeps one notification for a later waiter
// when nobody waits.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "core/task.h"

namespace parlino::auth {

class SessionChanged {
 public:
  void notify_one();
  // Completes at the next notification, or at once for a stored one. Cancel-safe: a waiter that
  // is cancelled after being woken hands the notification on.
  rt::Task<void> notified();
  // Takes a stored notification, if there is one, without waiting.
  bool try_take();

 private:
  std::mutex m_;
  bool stored_ = false;
  std::deque<std::shared_ptr<rt::detail::Wakeup>> waiters_;
};

}  // namespace parlino::auth
