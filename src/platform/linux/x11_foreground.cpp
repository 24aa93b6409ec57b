/*
 * Asks the X server for the active window over one connection, opened on the first call and kept
 * until destruction. The mutex is held for the whole query, so calls run one at a time.
 */
#include "platform/linux/x11_foreground.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/linux/x11_connection.h"

namespace parlino::platform::linux_desktop {

X11Foreground::~X11Foreground() {
  if (display_) x11::close_connection(static_cast<Display*>(display_));
}

std::uint64_t X11Foreground::active_window() {
  std::lock_guard lock(m_);
  if (!display_ && !tried_) {
    // Set before the open, so a failed attempt is not repeated and later calls return 0.
    tried_ = true;
    display_ = x11::open_connection();
  }
  auto* d = static_cast<Display*>(display_);
  if (!d || x11::connection_lost(d)) return 0;
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", True);
  if (active != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), active, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
      // Xlib hands out format 32 items as unsigned long, 8 bytes each on 64-bit Linux.
      std::uint64_t window = count == 1 && format == 32 ? *reinterpret_cast<unsigned long*>(data) : 0;
      XFree(data);
      if (window != 0) return window;
    }
  }
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  // PointerRoot is the constant 1, not a window.
  return focus == None || focus == PointerRoot ? 0 : static_cast<std::uint64_t>(focus);
}

}  // namespace parlino::platform::linux_desktop
