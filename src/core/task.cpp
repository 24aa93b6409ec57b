#include "core/task.h"

#include <algorithm>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace parlino::rt::detail {

struct Wakeup::Canceller {
  Wakeup* self;  // installed only while the waiting frame, which owns the Wakeup, is suspended

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    std::move_only_function<void(bool, bool)> resume;
    {
      std::lock_guard lock(self->m_);
      if (self->state_ != State::Waiting) return;
      self->state_ = State::Cancelled;
      resume = std::move(self->resume_);
    }
    resume(false, false);
  }
};

bool Wakeup::notify(bool inline_resume) {
  std::move_only_function<void(bool, bool)> resume;
  {
    std::lock_guard lock(m_);
    if (state_ == State::Idle) {
      state_ = State::Notified;
      return true;
    }
    if (state_ != State::Waiting) return false;
    state_ = State::Notified;
    resume = std::move(resume_);
  }
  resume(true, inline_resume);
  return true;
}

Task<void> Wakeup::wait(std::shared_ptr<Wakeup> owner) {
  // The initiation captures a plain pointer: g++ 12 destroys lambda temporaries inside a co_await
  // expression twice, which would drop a captured shared_ptr one time too many.
  Wakeup* self = owner.get();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [self](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The handler runs through the task's executor, posted so that neither notify() nor the
        // cancellation signal re-enters the coroutine, unless notify_inline() allows it.
        auto complete = [executor](auto h, bool ok, bool inline_resume) {
          auto resume = [h = std::move(h), ok]() mutable {
            std::move(h)(ok ? boost::system::error_code() : asio::error::operation_aborted);
          };
          if (inline_resume)
            asio::dispatch(executor, std::move(resume));
          else
            asio::post(executor, std::move(resume));
        };
        std::unique_lock lock(self->m_);
        if (self->state_ == State::Notified) {
          lock.unlock();
          complete(std::move(handler), true, false);
          return;
        }
        self->resume_ = [complete, h = std::move(handler)](bool ok, bool inline_resume) mutable {
          complete(std::move(h), ok, inline_resume);
        };
        self->state_ = State::Waiting;
        // Cancellation is emitted on the task's executor, which is running this initiation, so it
        // cannot fire before the slot is set.
        if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{self});
      },
      asio::use_awaitable);
}

WaiterList::Registration WaiterList::add(std::shared_ptr<Wakeup> waiter, std::shared_ptr<const void> owner) {
  const Wakeup* key = waiter.get();
  std::lock_guard lock(m_);
  waiters_.push_back(std::move(waiter));
  return Registration(this, key, std::move(owner));
}

std::size_t WaiterList::notify_all() {
  std::vector<std::shared_ptr<Wakeup>> waiters;
  {
    std::lock_guard lock(m_);
    waiters.swap(waiters_);
  }
  std::size_t woken = 0;
  for (auto& w : waiters) woken += w->notify() ? 1 : 0;
  return woken;
}

void WaiterList::remove(const Wakeup* waiter) {
  std::lock_guard lock(m_);
  std::erase_if(waiters_, [waiter](const auto& w) { return w.get() == waiter; });
}

Task<void> cancellation_point() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace parlino::rt::detail
