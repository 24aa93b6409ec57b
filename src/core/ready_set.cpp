#include "core/ready_set.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace parlino::rt {

Task<void> ReadySet::wait(std::optional<Clock::time_point> deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (ready_) co_return;
  if (deadline)
    co_await (detail::Wakeup::wait(wakeup_) || sleep_until(*deadline));
  else
    co_await detail::Wakeup::wait(wakeup_);
}

}  // namespace parlino::rt
