// A wake-up signal that keeps one pending wake-up: notify() given while nobody waits is stored and
// ends the next wait at once; several notifications before a wait count as one. Cancel-safe: a
// wait that is cancelled consumes nothing.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "core/task.h"

namespace parlino::rt {

class WakeSignal {
 public:
  void notify() {
    {
      std::lock_guard lock(m_);
      pending_ = true;
    }
    waiters_.notify_all();
  }

  Task<void> wait() {
    for (;;) {
      auto wakeup = std::make_shared<detail::Wakeup>();
      std::optional<detail::WaiterList::Registration> registration;
      {
        std::lock_guard lock(m_);
        if (pending_) {
          pending_ = false;
          co_return;
        }
        registration.emplace(waiters_.add(wakeup));
      }
      co_await detail::Wakeup::wait(wakeup);
      co_await detail::cancellation_point();
    }
  }

 private:
  std::mutex m_;
  bool pending_ = false;
  detail::WaiterList waiters_;
};

}  // namespace parlino::rt
