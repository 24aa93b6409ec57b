// The foreground window of an X11 session: the EWMH _NET_ACTIVE_WINDOW of the root window,
// else the input focus. 0 without a display.
#pragma once

#include <mutex>

#include "platform/foreground_window.h"

namespace parlino::platform::linux_desktop {

class X11Foreground final : public ForegroundWindow {
 public:
  ~X11Foreground() override;
  std::uint64_t active_window() override;

 private:
  std::mutex m_;
  void* display_ = nullptr;  // Display*, opened on first use
  bool tried_ = false;
};

}  // namespace parlino::platform::linux_desktop
