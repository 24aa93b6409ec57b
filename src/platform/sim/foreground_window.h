// A window server whose only on-screen window is the one a test puts in front, owned by an
// application other than this process.
#pragma once

#include <atomic>

#include "platform/window_server.h"

namespace parlino::platform::sim {

class SimForegroundWindow final : public WindowServer {
 public:
  static constexpr std::int64_t kOwner = 2147480000;
  void set_active_window(std::uint64_t window) { window_.store(window); }

  Result<std::vector<WindowEntry>> on_screen_windows() override {
    auto window = window_.load();
    if (window == 0) return std::vector<WindowEntry>{};
    return std::vector<WindowEntry>{
        WindowEntry{static_cast<std::int64_t>(window), kOwner, 0, ax::Rect{0, 0, 100, 100}}};
  }
  Result<std::int64_t> frontmost_pid() override { return window_.load() == 0 ? 0 : kOwner; }
  Result<Activation> activate(std::int32_t, std::uint64_t) override { return Activation::Refused; }
  int raise(std::uint64_t) override { return ax::kFailure; }
  WindowClass window_class(std::uint64_t) override { return {}; }  // its window sets none

 private:
  std::atomic<std::uint64_t> window_{0};
};

}  // namespace parlino::platform::sim
