// The X11 window server: the EWMH client stack (else the root's viewable children) front to
// back with their frames (_NET_FRAME_EXTENTS), owners by _NET_WM_PID, the active window (else the
// input focus's top level), a window's WM_CLASS and _GTK_APPLICATION_ID, and activation by a
// _NET_ACTIVE_WINDOW message (else raise and focus), on a connection of its own. Its focus watch
// follows PropertyNotify of the root's _NET_ACTIVE_WINDOW and _NET_CLIENT_LIST_STACKING on another
// connection, where a window manager names the active window.
#pragma once

#include <mutex>

#include "platform/window_server.h"

namespace parlino::platform::linux_desktop {

class X11WindowServer final : public WindowServer {
 public:
  ~X11WindowServer() override;
  Result<std::vector<WindowEntry>> on_screen_windows() override;
  Result<std::int64_t> frontmost_pid() override;
  Result<Activation> activate(std::int32_t pid, std::uint64_t window) override;
  int raise(std::uint64_t window) override;
  WindowClass window_class(std::uint64_t window) override;
  std::unique_ptr<FocusWatch> watch_focus() override;

 private:
  void* display();  // Display*, opened on first use; null when none
  static void send_activation(void* display, std::uint64_t window);
  std::mutex m_;
  void* display_ = nullptr;
  bool tried_ = false;
};

}  // namespace parlino::platform::linux_desktop
