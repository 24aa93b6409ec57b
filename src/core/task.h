// Task<T>: the coroutine type of the runtime, and the wake-up primitive that every awaitable
// object of the runtime (channels, locks, timers in paused time, joins) is built on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace parlino::rt {

// A lazily started coroutine; runs when awaited or spawned.
//
// g++ 12 destroys twice a lambda with captures, or an aggregate with non-trivial members, built
// as a temporary inside a co_await expression: `co_await f([p] {...})`, `co_await g(Opts{s})`.
// Name such an object first (`auto fn = [p] {...}; co_await f(fn);`). Calls of coroutines with
// ordinary arguments are not affected.
template <class T = void>
using Task = boost::asio::awaitable<T>;

namespace detail {

// One wake-up for one waiting coroutine. notify() may come from any thread, before or during the
// wait; the wait is also a cancellation point: whichever of notify() and cancellation of the
// waiting task comes first decides the outcome. A Wakeup is awaited at most once.
class Wakeup {
 public:
  // True when this call woke (or pre-armed) the waiter; false when the waiter was cancelled
  // first or already woken.
  bool notify() { return notify(false); }
  // As notify(), but the waiter resumes inside this call when the caller runs on a thread of the
  // waiter's io_context and the waiter's strand is free: no other thread is woken. Only for a
  // caller that holds no lock and whose state may be re-entered by the waiter.
  bool notify_inline() { return notify(true); }
  // Completes after notify(); throws boost::system::system_error (operation_aborted) when the
  // task is cancelled first.
  static Task<void> wait(std::shared_ptr<Wakeup> owner);

  struct Canceller;

 private:
  enum class State { Idle, Waiting, Notified, Cancelled };
  bool notify(bool inline_resume);

  std::mutex m_;
  State state_ = State::Idle;
  std::move_only_function<void(bool ok, bool inline_resume)> resume_;  // set while Waiting
};

// Waiters of one event. A registration leaves the list when it goes out of scope, so a waiter
// that is cancelled, or that throws before it waits, leaves nothing behind.
class WaiterList {
 public:
  class Registration {
   public:
    Registration(WaiterList* list, const Wakeup* waiter, std::shared_ptr<const void> owner)
        : owner_(std::move(owner)), list_(list), waiter_(waiter) {}
    Registration(Registration&& o) noexcept
        : owner_(std::move(o.owner_)), list_(std::exchange(o.list_, nullptr)), waiter_(o.waiter_) {}
    Registration& operator=(Registration&&) = delete;
    ~Registration() {
      if (list_) list_->remove(waiter_);
    }

   private:
    std::shared_ptr<const void> owner_;  // keeps the list alive
    WaiterList* list_;
    const Wakeup* waiter_;
  };

  // `owner`, the object that holds this list, is kept alive by the registration: a wait that
  // outlives the owner's other holders (a channel or a task dropped while it is watched) still
  // leaves a list that exists. Waiters whose frame holds the owner anyway may pass none.
  [[nodiscard]] Registration add(std::shared_ptr<Wakeup> waiter, std::shared_ptr<const void> owner = nullptr);
  // Wakes and removes every waiter; returns how many were woken.
  std::size_t notify_all();

 private:
  void remove(const Wakeup* waiter);

  std::mutex m_;
  std::vector<std::shared_ptr<Wakeup>> waiters_;
};

// Throws operation_aborted when the running task has been cancelled. Awaitables that consume
// something when woken (a queued value, a change) call it before consuming, so that a waiter
// cancelled after its wake-up (the loser of `a || b`) leaves the value for the next receive.
Task<void> cancellation_point();

}  // namespace detail
}  // namespace parlino::rt
