// The one capture worker of the process: a one-slot channel to its thread and the shared busy flag.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "context/cleanup/capture.h"

namespace parlino::context::cleanup {

struct CaptureChannel;

class CaptureWorker {
 public:
  // The worker, started on first use.
  static CaptureWorker& instance();
  // Non-waiting send; false when the slot is taken or the thread never started.
  bool try_send(CaptureRequest request);
  std::atomic<bool>& busy() { return *busy_; }
  // Ends the thread once its current capture is over and joins it; later sends fail.
  void stop();

 private:
  CaptureWorker();
  std::shared_ptr<CaptureChannel> channel_;
  std::shared_ptr<std::atomic<bool>> busy_;
  std::thread thread_;
};

// The liveness clock's current instant.
std::chrono::steady_clock::time_point capture_now();

}  // namespace parlino::context::cleanup
