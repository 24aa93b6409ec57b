/*
 * Hands a notification to the longest-waiting live waiter, or sets a single flag when there is
 * none, so several unheard notifications merge into one.
 */
#include "auth/session_changed.h"

#include <algorithm>

namespace parlino::auth {

void SessionChanged::notify_one() {
  std::lock_guard lock(m_);
  while (!waiters_.empty()) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    if (waiter->notify()) return;  // false: that waiter was cancelled
  }
  stored_ = true;
}

bool SessionChanged::try_take() {
  std::lock_guard lock(m_);
  return std::exchange(stored_, false);
}

rt::Task<void> SessionChanged::notified() {
  auto wakeup = std::make_shared<rt::detail::Wakeup>();
  {
    std::lock_guard lock(m_);
    // Checked under the same lock as the enqueueing, so no notification can slip in between.
    if (stored_) {
      stored_ = false;
      co_return;
    }
    waiters_.push_back(wakeup);
  }
  try {
    co_await rt::detail::Wakeup::wait(wakeup);
  } catch (...) {
    std::lock_guard lock(m_);
    // Removes nothing if notify_one has already taken this waiter off the queue.
    std::erase(waiters_, wakeup);
    throw;
  }
  try {
    co_await rt::detail::cancellation_point();
  } catch (...) {
    notify_one();
    throw;
  }
}

}  // namespace parlino::auth
