// Asynchronous locks whose waiters are granted strictly in arrival order.
//
//   rt::AsyncMutex mutex;
//   auto guard = co_await mutex.lock();   // released when `guard` is destroyed
//
// A waiter that is cancelled leaves the queue (or, if it was granted the lock meanwhile, passes
// it on). A lock must outlive its guards and waiters.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/task.h"

namespace parlino::rt {

namespace detail {

class FairLock;

// Holds a lock (shared or exclusive) until destroyed.
class LockGuard {
 public:
  LockGuard(LockGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), exclusive_(o.exclusive_) {}
  LockGuard& operator=(LockGuard&& o) noexcept;
  ~LockGuard();
  void unlock();  // releases early

 private:
  friend class FairLock;
  LockGuard(FairLock* lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {}

  FairLock* lock_;
  bool exclusive_;
};

// Readers and writers in one FIFO queue: a writer waits for everyone before it; consecutive
// readers at the head are granted together.
class FairLock {
 public:
  FairLock() = default;
  FairLock(const FairLock&) = delete;
  FairLock& operator=(const FairLock&) = delete;

  Task<LockGuard> acquire(bool exclusive);
  std::optional<LockGuard> try_acquire(bool exclusive);
  // How many acquirers are queued at this moment.
  std::size_t waiting();

 private:
  friend class LockGuard;
  struct Waiter;

  bool available_locked(bool exclusive) const;
  void take_locked(bool exclusive);
  void release(bool exclusive);
  void abandon(const std::shared_ptr<Waiter>& waiter);
  void grant_locked();

  std::mutex m_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace detail

class AsyncMutex {
 public:
  using Guard = detail::LockGuard;
  Task<Guard> lock() { return lock_.acquire(true); }
  std::optional<Guard> try_lock() { return lock_.try_acquire(true); }
  std::size_t waiting() { return lock_.waiting(); }

 private:
  detail::FairLock lock_;
};

class AsyncRwLock {
 public:
  using Guard = detail::LockGuard;
  Task<Guard> read() { return lock_.acquire(false); }
  Task<Guard> write() { return lock_.acquire(true); }
  std::optional<Guard> try_read() { return lock_.try_acquire(false); }
  std::optional<Guard> try_write() { return lock_.try_acquire(true); }

 private:
  detail::FairLock lock_;
};

}  // namespace parlino::rt
