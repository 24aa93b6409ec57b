// Xlib connections of our own whose protocol errors and loss are recorded instead of ending the
// process (Xlib's default handlers exit). Handlers of other connections (GTK's) are chained.
//
//   Display* d = x11::open_connection();
//   if (d && !x11::connection_lost(d)) ...;
//   x11::close_connection(d);
#pragma once

#include <X11/Xlib.h>

namespace parlino::platform::linux_desktop::x11 {

// A new connection to $DISPLAY; null when none can be opened.
Display* open_connection();
// True once Xlib has found the connection broken; a lost connection must not be used again.
bool connection_lost(Display* d);
// True (once) when a request of this connection failed with BadAccess since the last call.
bool take_access_denied(Display* d);
// True (once) when any request of this connection failed since the last call.
bool take_error(Display* d);
// Closes a connection that is not lost; a lost one is left open, as Xlib has marked it dead and
// closing it could touch the socket.
void close_connection(Display* d);

}  // namespace parlino::platform::linux_desktop::x11
