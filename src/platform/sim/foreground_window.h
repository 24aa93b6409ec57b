// A foreground window that tests set.
#pragma once

#include <atomic>

#include "platform/foreground_window.h"

namespace parlino::platform::sim {

class SimForegroundWindow final : public ForegroundWindow {
 public:
  std::uint64_t active_window() override { return window_.load(); }
  void set_active_window(std::uint64_t window) { window_.store(window); }

 private:
  std::atomic<std::uint64_t> window_{0};
};

}  // namespace parlino::platform::sim
