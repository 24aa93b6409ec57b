// Waits for the first of several channels to have a value or to end, a task to finish, a wake-up
// signal or a watch cell to change, or a deadline. It takes nothing: the caller polls afterwards, so a wait that is cancelled, or that
// several channels answer at once, loses no value. It holds what it watches alive, so the owner of
// a channel or task handle may drop it while the wait is suspended.
#pragma once
#include <memory>
#include <optional>
#include <vector>

#include "core/channel.h"
#include "core/runtime.h"
#include "core/wake_signal.h"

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

  // Adds a wake-up signal; one with a wake-up stored completes the wait at once. The wait takes
  // nothing: the caller takes the wake-up with try_take().
  void add(WakeSignal& signal) { add_watch(signal.watch(wakeup_)); }

  // Adds a watch cell's receiver; a value it has not seen, or a sender that is gone, completes the
  // wait at once. Nothing is marked seen.
  template <class T>
  void add(WatchReceiver<T>& rx) {
    add_watch(rx.watch(wakeup_));
  }

  // Completes when an added channel has a value or ends, or at `deadline` (if any). Awaited once.
  Task<void> wait(std::optional<Clock::time_point> deadline);

 private:
  void add_watch(std::optional<detail::WaiterList::Registration> registration) {
    if (registration)
      registrations_.push_back(std::move(*registration));
    else
      ready_ = true;
  }

  std::shared_ptr<detail::Wakeup> wakeup_ = std::make_shared<detail::Wakeup>();
  std::vector<detail::WaiterList::Registration> registrations_;
  bool ready_ = false;
};

}  // namespace parlino::rt
