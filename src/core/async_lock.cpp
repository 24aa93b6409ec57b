#include "core/async_lock.h"

#include <algorithm>

namespace parlino::rt::detail {

struct FairLock::Waiter {
  explicit Waiter(bool e) : exclusive(e) {}
  bool exclusive;
  bool granted = false;  // under FairLock::m_
  std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
};

LockGuard& LockGuard::operator=(LockGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    lock_ = std::exchange(o.lock_, nullptr);
    exclusive_ = o.exclusive_;
  }
  return *this;
}

LockGuard::~LockGuard() { unlock(); }

void LockGuard::unlock() {
  if (lock_) std::exchange(lock_, nullptr)->release(exclusive_);
}

bool FairLock::available_locked(bool exclusive) const {
  if (writer_) return false;
  return exclusive ? readers_ == 0 : true;
}

void FairLock::take_locked(bool exclusive) {
  if (exclusive)
    writer_ = true;
  else
    ++readers_;
}

Task<LockGuard> FairLock::acquire(bool exclusive) {
  auto waiter = std::make_shared<Waiter>(exclusive);
  bool free_now;
  {
    std::lock_guard lock(m_);
    free_now = queue_.empty() && available_locked(exclusive);
    if (free_now)
      take_locked(exclusive);
    else
      queue_.push_back(waiter);
  }
  if (free_now) co_return LockGuard(this, exclusive);
  // Whatever ends this frame early (cancellation, or a throw before the wait began) must leave
  // the queue, or pass the lock on if it was granted meanwhile.
  struct Pending {
    FairLock* lock;
    std::shared_ptr<Waiter> waiter;
    bool done = false;
    ~Pending() {
      if (!done) lock->abandon(waiter);
    }
  } pending{this, waiter};
  co_await Wakeup::wait(waiter->wakeup);
  pending.done = true;
  co_return LockGuard(this, exclusive);
}

std::size_t FairLock::waiting() {
  std::lock_guard lock(m_);
  return queue_.size();
}

std::optional<LockGuard> FairLock::try_acquire(bool exclusive) {
  std::lock_guard lock(m_);
  if (!queue_.empty() || !available_locked(exclusive)) return std::nullopt;
  take_locked(exclusive);
  return LockGuard(this, exclusive);
}

void FairLock::release(bool exclusive) {
  std::lock_guard lock(m_);
  if (exclusive)
    writer_ = false;
  else
    --readers_;
  grant_locked();
}

void FairLock::abandon(const std::shared_ptr<Waiter>& waiter) {
  bool granted;
  {
    std::lock_guard lock(m_);
    granted = waiter->granted;
    if (!granted) {
      std::erase(queue_, waiter);
      grant_locked();  // a writer leaving the head may unblock readers behind it
    }
  }
  if (granted) release(waiter->exclusive);
}

void FairLock::grant_locked() {
  while (!queue_.empty() && available_locked(queue_.front()->exclusive)) {
    auto waiter = std::move(queue_.front());
    queue_.pop_front();
    take_locked(waiter->exclusive);
    waiter->granted = true;
    if (!waiter->wakeup->notify()) {
      // Cancelled before the grant reached it: undo and try the next one.
      waiter->granted = false;
      if (waiter->exclusive)
        writer_ = false;
      else
        --readers_;
    }
  }
}

}  // namespace parlino::rt::detail
