// The window that has the keyboard focus system-wide, by its native window number.
#pragma once

#include <cstdint>
#include <memory>

namespace parlino::platform {

class ForegroundWindow {
 public:
  virtual ~ForegroundWindow() = default;
  // 0 when none is known.
  virtual std::uint64_t active_window() = 0;
};

// The installed source: X11 (the EWMH active window, else the input focus) unless another one
// was installed.
std::shared_ptr<ForegroundWindow> foreground_window();
void install_foreground_window(std::shared_ptr<ForegroundWindow> source);

}  // namespace parlino::platform
