/*
 * Appends each path to a list, or fails with the set text, under one mutex.
 */
#include "platform/sim/file_reveal.h"

namespace parlino::platform::sim {

Result<void> SimFileReveal::reveal(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  // The text is not used up: reveals fail until fail_with gets nullopt.
  if (failure_) return fail(*failure_);
  revealed_.push_back(file);
  return {};
}

void SimFileReveal::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

std::vector<std::filesystem::path> SimFileReveal::revealed() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}

}  // namespace parlino::platform::sim
