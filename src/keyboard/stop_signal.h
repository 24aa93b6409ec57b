// The keyboard engine's stop: its threads poll `requested()` between slices of work and sleep in
// `wait_for` (or, with nothing to do, in `wait_until_woken`), which a stop ends at once, so joining
// them at exit takes no slice's time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace parlino::keyboard {

class StopSignal {
 public:
  void request() {
    {
      std::lock_guard lock(m_);
      requested_.store(true);
    }
    cv_.notify_all();
  }
  bool requested() const { return requested_.load(); }
  // Waits `d` or until the stop is requested; true when it is.
  bool wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, d, [this] { return requested_.load(); });
  }
  // Ends the next (or the current) `wait_until_woken` without a stop.
  void wake() {
    {
      std::lock_guard lock(m_);
      woken_ = true;
    }
    cv_.notify_all();
  }
  // Waits without a bound until the stop is requested or `wake` is called; true on a stop.
  bool wait_until_woken() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return requested_.load() || woken_; });
    woken_ = false;
    return requested_.load();
  }

 private:
  std::atomic<bool> requested_{false};
  bool woken_ = false;  // under m_
  std::mutex m_;
  std::condition_variable cv_;
};

}  // namespace parlino::keyboard
