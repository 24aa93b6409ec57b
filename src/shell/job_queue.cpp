#include "shell/job_queue.h"

#include <utility>

namespace parlino::shell {

bool JobQueue::post(Job job, bool on_main_thread) {
  if (on_main_thread) {
    {
      std::lock_guard lock(mutex_);
      if (!accepting_) return false;
    }
    job();
    return true;
  }
  bool wake;
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) return false;
    jobs_.push_back(std::move(job));
    wake = !std::exchange(wake_pending_, true);
  }
  if (wake) wake_();
  return true;
}

std::size_t JobQueue::drain() {
  std::size_t ran = 0;
  for (;;) {
    Job job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty() || !accepting_) {
        wake_pending_ = false;
        return ran;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    ++ran;
  }
}

void JobQueue::stop() {
  std::deque<Job> dropped;
  std::lock_guard lock(mutex_);
  accepting_ = false;
  dropped.swap(jobs_);
}

bool JobQueue::has_jobs() const {
  std::lock_guard lock(mutex_);
  return !jobs_.empty();
}

}  // namespace parlino::shell
