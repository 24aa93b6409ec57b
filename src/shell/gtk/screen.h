// The default display's screen as the GTK shell's windows see it: monitors in physical pixels with
// their kept work areas, mouse presses anywhere on the screen, and the X server's input focus.
// Main thread.
#pragma once

#include <functional>

#include <gdk/gdkx.h>

#include "shell/shell.h"

namespace parlino::shell::gtk {

[[nodiscard]] Result<GdkDisplay*> main_display();

// A monitor's work area, in GDK's logical pixels.
GdkRectangle work_area(GdkMonitor* monitor);
// A monitor in physical pixels: GDK's logical geometry times the monitor's scale.
Monitor physical_monitor(GdkMonitor* monitor);

// Whether the X server's input focus is the window `top` or one inside it (GDK focuses a child
// of its toplevels).
bool server_focus_within(GdkDisplay* display, ::Window top);

// Mouse button presses anywhere on the default display's screen (wheel turns excepted) go to every
// watcher, by key, while it watches; false when the display cannot report them.
bool follow_screen_presses(const void* key, std::function<void()> watcher);
void stop_following_screen_presses(const void* key);

}  // namespace parlino::shell::gtk
