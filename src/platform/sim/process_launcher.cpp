#include "platform/sim/process_launcher.h"

namespace parlino::platform::sim {

Result<int> SimProcessLauncher::run(const ProcessCommand& command, std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  if (start_error_) return fail(*start_error_);
  started_.push_back({command, false});
  if (exits_.empty()) return 0;
  const int status = exits_.front();
  exits_.pop_front();
  return status;
}

Result<void> SimProcessLauncher::spawn_detached(const ProcessCommand& command) {
  std::lock_guard lock(mutex_);
  if (start_error_) return fail(*start_error_);
  started_.push_back({command, true});
  return {};
}

void SimProcessLauncher::script_exits(std::vector<int> statuses) {
  std::lock_guard lock(mutex_);
  exits_.assign(statuses.begin(), statuses.end());
}

void SimProcessLauncher::fail_starts(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  start_error_ = std::move(error);
}

std::vector<SimProcessLauncher::Started> SimProcessLauncher::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

}  // namespace parlino::platform::sim
