// Waits for the first of several channels to have a value or to end, a task to finish, or a
// deadline. It takes nothing: the caller polls afterwards, so a wait that is cancelled, or that
// several channels answer at once, loses no value. It holds what it watches alive, so the owner of
// a channel or task handle may drop it while the wait is suspended.
#pragma once
#include <memory>
#include <optional>
#include <vector>

#include "core/channel.h"
#include "core/runtime.h"

namespace parlino::rt {

class ReadySet {
 public:
  // Adds a channel that has not ended; a channel with a value queued completes the wait at once.
  // A channel that has ended is left out.
  template <class T>
  void add(Receiver<T>& rx) {
    if (auto registration = rx.watch(wakeup_))
      registrations_.push_back(std::move(*registration));
    else if (!rx.ended())
      ready_ = true;
  }

  // Adds a task; one that has finished completes the wait at once.
  template <class T>
  void add(JoinHandle<T>& task) {
    if (auto registration = task.watch(wakeup_))
      registrations_.push_back(std::move(*registration));
    else
      ready_ = true;
  }

  // Completes when an added channel has a value or ends, or at `deadline` (if any). Awaited once.
  Task<void> wait(std::optional<Clock::time_point> deadline);

 private:
  std::shared_ptr<detail::Wakeup> wakeup_ = std::make_shared<detail::Wakeup>();
  std::vector<detail::WaiterList::Registration> registrations_;
  bool ready_ = false;
};

}  // namespace parlino::rt
