// Named threads owned by a set rather than by the call that starts them: a module keeps one for
// work that outlives its callers (a watchdog, a drain, a helper's supervision) and stops it at the
// application's exit, so no such thread outlives `main`. The set's end stops and joins what is
// left (a test process that never ran the exit).
//
//   static rt::ThreadSet threads;                                 // the module's
//   threads.start("parlino-drain", [](std::stop_token stop) { ... });
//   threads.stop_and_join();                                      // at the exit
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include "core/named_thread.h"

namespace parlino::rt {

class ThreadSet {
 public:
  ThreadSet() = default;
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  ~ThreadSet() { stop_and_join(); }

  // Runs `fn` on a thread named `name`; threads of the set that have ended are joined first.
  // Throws std::system_error when the thread cannot start.
  void start(std::string name, std::move_only_function<void(std::stop_token)> fn) {
    std::list<Entry> ended;
    std::lock_guard lock(m_);
    for (auto it = running_.begin(); it != running_.end();) {
      auto next = std::next(it);
      if (it->ended->load(std::memory_order_acquire)) ended.splice(ended.end(), running_, it);
      it = next;
    }
    for (auto& e : ended) e.thread.join();
    Entry& entry = running_.emplace_back();
    try {
      entry.thread = spawn_named_thread(std::move(name), [fn = std::move(fn), stop = entry.stop.get_token(),
                                                          done = entry.ended]() mutable {
        fn(stop);
        done->store(true, std::memory_order_release);
      });
    } catch (const std::system_error&) {
      running_.pop_back();
      throw;
    }
  }

  // Asks every thread of the set to stop (its token) and joins them.
  void stop_and_join() {
    std::list<Entry> running;
    {
      std::lock_guard lock(m_);
      running.swap(running_);
    }
    for (auto& e : running) e.stop.request_stop();
    for (auto& e : running) e.thread.join();
  }

 private:
  struct Entry {
    std::stop_source stop;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
  };
  std::mutex m_;
  std::list<Entry> running_;
};

// Waits `d` unless a stop is asked first; false when stopped.
inline bool wait_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace parlino::rt
