#include "core/ready_set.h"

namespace parlino::rt {

// The deadline notifies the same wake-up as the channels: one wait, with no second coroutine to
// start and cancel.
Task<void> ReadySet::wait(std::optional<Clock::time_point> deadline) {
  if (ready_) co_return;
  std::optional<detail::DeadlineWatch> watch;
  if (deadline) watch.emplace(*deadline, wakeup_);
  co_await detail::Wakeup::wait(wakeup_);
}

}  // namespace parlino::rt
