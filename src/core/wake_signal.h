// A wake-up signal that keeps one pending wake-up: notify() given while nobody waits is stored and
// ends the next wait at once; several notifications before a wait count as one. Cancel-safe: a
// wait that is cancelled consumes nothing. A ReadySet may watch it beside other sources; the
// owner then takes the wake-up with try_take().
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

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

  // Takes the stored wake-up, if any, without waiting.
  bool try_take() {
    std::lock_guard lock(m_);
    return std::exchange(pending_, false);
  }

  // Registers `wakeup` for the next notify(); none when a wake-up is stored already. The caller
  // keeps this signal alive while the registration lives.
  std::optional<detail::WaiterList::Registration> watch(const std::shared_ptr<detail::Wakeup>& wakeup) {
    std::lock_guard lock(m_);
    if (pending_) return std::nullopt;
    return waiters_.add(wakeup);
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
