/*
 * Appends each notification to a list unless a failure is set, copying the viewed texts so that
 * the record outlives the caller's buffers.
 */
#include "platform/sim/notifier.h"

namespace parlino::platform::sim {

Result<void> SimNotifier::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  if (failure_) return fail(*failure_);
  shown_.push_back({std::string(title), std::string(body)});
  return {};
}

void SimNotifier::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

std::vector<SimNotifier::Shown> SimNotifier::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

}  // namespace parlino::platform::sim
