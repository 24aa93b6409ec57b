// Channels between tasks (and from plain threads into tasks): an unbounded multi-producer queue,
// a one-shot reply and a watch cell. Sending never blocks and may happen from any thread;
// receiving is awaited. Every receive is cancel-safe: a receive that is cancelled (aborted task,
// loser of `||`, expired timeout) takes nothing from the channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/task.h"

namespace parlino::rt {

// ---- unbounded multi-producer, single-consumer queue ----

namespace detail {
template <class T>
struct ChannelState {
  std::mutex m;
  std::deque<T> queue;
  // The queue's length, kept beside it under `m` so that a look at it needs no lock.
  std::atomic<std::size_t> length{0};
  std::size_t senders = 1;
  bool closed = false;  // closed or dropped by the receiver
  WaiterList receiver;
};
}  // namespace detail

template <class T>
class Receiver;

// A look at whether a channel's queue is empty, from any thread and without a lock; it keeps the
// channel's state alive.
class QueueProbe {
 public:
  bool empty() const { return length_->load(std::memory_order_acquire) == 0; }

 private:
  template <class T>
  friend class Receiver;
  explicit QueueProbe(std::shared_ptr<const std::atomic<std::size_t>> length) : length_(std::move(length)) {}

  std::shared_ptr<const std::atomic<std::size_t>> length_;
};

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->m);
      ++state_->senders;
    }
  }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->m);
      last = --state_->senders == 0;
    }
    if (last) state_->receiver.notify_all();
  }

  // Queues `value`; false (and the value is dropped) when the receiver is closed or gone.
  bool send(T value) const {
    {
      std::lock_guard lock(state_->m);
      if (state_->closed) return false;
      state_->queue.push_back(std::move(value));
      state_->length.store(state_->queue.size(), std::memory_order_release);
    }
    state_->receiver.notify_all();
    return true;
  }
  bool is_closed() const {
    std::lock_guard lock(state_->m);
    return state_->closed;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (!state_) return;
    std::deque<T> dropped;
    std::lock_guard lock(state_->m);
    state_->closed = true;
    dropped.swap(state_->queue);
    state_->length.store(0, std::memory_order_release);
  }

  // The next value; none once the channel is closed (or every sender is gone) and drained.
  Task<std::optional<T>> recv() { return receive(state_); }
  // The next value if one is queued now.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->m);
    return pop_locked(*state_);
  }
  // Whether the channel has ended: closed or without senders, and drained.
  bool ended() const {
    std::lock_guard lock(state_->m);
    return state_->queue.empty() && (state_->closed || state_->senders == 0);
  }
  // Registers `wakeup` to be notified when a value is queued or the channel ends; none when a
  // value is queued or the channel has ended already (`ended()` tells which). The registration
  // keeps the channel's state alive, so it may outlive this receiver.
  std::optional<detail::WaiterList::Registration> watch(const std::shared_ptr<detail::Wakeup>& wakeup) {
    std::lock_guard lock(state_->m);
    if (!state_->queue.empty() || state_->closed || state_->senders == 0) return std::nullopt;
    return state_->receiver.add(wakeup, state_);
  }
  // Whether nothing is queued now; takes nothing and no lock, so any thread may ask.
  bool empty() const { return state_->length.load(std::memory_order_acquire) == 0; }
  // The same look for a holder that does not own the receiver.
  QueueProbe probe() const { return QueueProbe({state_, &state_->length}); }
  // Refuses further sends; values already queued can still be received.
  void close() {
    std::lock_guard lock(state_->m);
    state_->closed = true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  static std::optional<T> pop_locked(detail::ChannelState<T>& s) {
    if (s.queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(s.queue.front()));
    s.queue.pop_front();
    s.length.store(s.queue.size(), std::memory_order_release);
    return v;
  }

  static Task<std::optional<T>> receive(std::shared_ptr<detail::ChannelState<T>> s) {
    for (;;) {
      std::optional<T> value;
      {
        std::lock_guard lock(s->m);
        value = pop_locked(*s);
      }
      if (value) co_return value;
      if (!co_await wait_ready(s)) co_return std::nullopt;
    }
  }

  static Task<bool> wait_ready(std::shared_ptr<detail::ChannelState<T>> s) {
    for (;;) {
      auto wakeup = std::make_shared<detail::Wakeup>();
      std::optional<detail::WaiterList::Registration> registration;
      {
        std::lock_guard lock(s->m);
        if (!s->queue.empty()) co_return true;
        if (s->closed || s->senders == 0) co_return false;
        registration.emplace(s->receiver.add(wakeup));
      }
      co_await detail::Wakeup::wait(wakeup);
      co_await detail::cancellation_point();
    }
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// ---- one-shot reply ----

namespace detail {
template <class T>
struct OneshotState {
  std::mutex m;
  std::optional<T> value;
  bool sender_done = false;
  bool receiver_gone = false;
  WaiterList receiver;
};
}  // namespace detail

template <class T>
class OneshotReceiver;

// Answers at most once. Dropping it unanswered closes the reply.
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) = delete;
  ~OneshotSender() {
    if (state_) finish(std::nullopt);
  }

  // False when the receiver is gone (the value is dropped) or an answer was already sent.
  bool send(T value) { return state_ && finish(std::move(value)); }
  bool is_closed() const {
    std::lock_guard lock(state_->m);
    return state_->receiver_gone || state_->sender_done;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  bool finish(std::optional<T> value) {
    bool delivered = false;
    {
      std::lock_guard lock(state_->m);
      if (state_->sender_done) return false;
      state_->sender_done = true;
      if (value && !state_->receiver_gone) {
        state_->value = std::move(value);
        delivered = true;
      }
    }
    state_->receiver.notify_all();
    return delivered;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) = delete;
  ~OneshotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->m);
    state_->receiver_gone = true;
  }

  // The answer; none when the sender was dropped without answering.
  Task<std::optional<T>> recv() { return receive(state_); }
  // Refuses the answer from now on (a later send returns false) and returns one already sent: the
  // two sides agree on whether the answer arrived.
  std::optional<T> close() {
    std::lock_guard lock(state_->m);
    state_->receiver_gone = true;
    return std::exchange(state_->value, std::nullopt);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  static Task<std::optional<T>> receive(std::shared_ptr<detail::OneshotState<T>> s) {
    for (;;) {
      auto wakeup = std::make_shared<detail::Wakeup>();
      std::optional<detail::WaiterList::Registration> registration;
      {
        std::lock_guard lock(s->m);
        if (s->sender_done) co_return std::exchange(s->value, std::nullopt);
        registration.emplace(s->receiver.add(wakeup));
      }
      co_await detail::Wakeup::wait(wakeup);
      co_await detail::cancellation_point();
    }
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// ---- watch cell: the latest value and a change notification ----

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  mutable std::mutex m;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  WaiterList receivers;
};
}  // namespace detail

template <class T>
class WatchReceiver;

// The single writer of a watch cell. Dropping it closes the cell (receivers' changed() then
// returns false once they have seen the last value).
template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) = delete;
  ~WatchSender() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->m);
      state_->sender_alive = false;
    }
    state_->receivers.notify_all();
  }

  // Stores `value` and wakes receivers, whether or not it differs from the current one.
  void send(T value) { (void)send_replace(std::move(value)); }
  // Same, returning the previous value.
  T send_replace(T value) {
    {
      std::lock_guard lock(state_->m);
      std::swap(state_->value, value);
      ++state_->version;
    }
    state_->receivers.notify_all();
    return value;
  }
  // Calls modify(T&) under the cell's lock; receivers are woken only when it returns true.
  template <class F>
  bool send_if_modified(F&& modify) {
    {
      std::lock_guard lock(state_->m);
      if (!modify(state_->value)) return false;
      ++state_->version;
    }
    state_->receivers.notify_all();
    return true;
  }

  T borrow() const {
    std::lock_guard lock(state_->m);
    return state_->value;
  }
  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::WatchState<T>> state_;
};

// Copyable; each copy tracks which version it has seen.
template <class T>
class WatchReceiver {
 public:
  // A copy of the current value.
  T borrow() const {
    std::lock_guard lock(state_->m);
    return state_->value;
  }
  // A copy of the current value, which is then marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->m);
    seen_ = state_->version;
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->m);
    return state_->version != seen_;
  }
  // Completes with true when a value not yet seen is stored (marking it seen), at once when
  // there is one already; with false when the sender is gone and nothing new remains.
  Task<bool> changed() { return wait_changed(state_, &seen_); }
  // changed() without waiting: true for a value not yet seen (now marked seen), false when the
  // sender is gone and nothing new remains, none otherwise.
  std::optional<bool> try_changed() {
    std::lock_guard lock(state_->m);
    if (state_->version != seen_) {
      seen_ = state_->version;
      return true;
    }
    if (!state_->sender_alive) return false;
    return std::nullopt;
  }
  // Registers `wakeup` for the next change; none when changed() would complete at once.
  std::optional<detail::WaiterList::Registration> watch(const std::shared_ptr<detail::Wakeup>& wakeup) {
    std::lock_guard lock(state_->m);
    if (state_->version != seen_ || !state_->sender_alive) return std::nullopt;
    return state_->receivers.add(wakeup, state_);
  }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}

  static Task<bool> wait_changed(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t* seen) {
    for (;;) {
      auto wakeup = std::make_shared<detail::Wakeup>();
      std::optional<detail::WaiterList::Registration> registration;
      {
        std::lock_guard lock(s->m);
        if (s->version != *seen) {
          *seen = s->version;
          co_return true;
        }
        if (!s->sender_alive) co_return false;
        registration.emplace(s->receivers.add(wakeup));
      }
      co_await detail::Wakeup::wait(wakeup);
      co_await detail::cancellation_point();
    }
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(state_->m);
  return WatchReceiver<T>(state_, state_->version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace parlino::rt
