// The main thread's job queue, shared by the shell backends: a job posted on the main thread runs
// at once, one posted elsewhere waits until the event loop drains the queue.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "shell/window.h"

namespace parlino::shell {

class JobQueue {
 public:
  // `wake` asks the event loop to drain; it is called outside the queue's lock, once for the first
  // job queued after a drain.
  explicit JobQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  // False once stopped; the job is then dropped on the calling thread.
  bool post(Job job, bool on_main_thread);
  // Runs the queued jobs, also those they queue, until none is left or the queue is stopped; on
  // the main thread. The number of jobs run.
  std::size_t drain();
  // Refuses later jobs and drops the queued ones outside the lock (a dropped job may answer an
  // invocation, which posts again).
  void stop();
  bool has_jobs() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Job> jobs_;
  bool accepting_ = true;
  bool wake_pending_ = false;
  std::function<void()> wake_;
};

}  // namespace parlino::shell
