// The default display's screen as the GTK shell's windows see it: monitors in physical pixels with
// their kept work areas and mouse presses anywhere on the screen. Main thread.
#pragma once

#include <functional>

#include <gdk/gdkx.h>

#include "shell/gtk/server_queries.h"
#include "shell/shell.h"

namespace parlino::shell::gtk {

[[nodiscard]] Result<GdkDisplay*> main_display();

// A monitor's work area, in GDK's logical pixels; `server` (none: GDK reads at once) says whether
// the X server answers now.
GdkRectangle work_area(GdkMonitor* monitor, ServerQueries* server);
// A monitor in physical pixels: GDK's logical geometry times the monitor's scale.
Monitor physical_monitor(GdkMonitor* monitor, ServerQueries* server);

// The monitor that holds the largest part of `area` (logical pixels), else the one nearest its centre.
GdkMonitor* monitor_at(GdkDisplay* display, const GdkRectangle& area);

// Mouse button presses anywhere on the default display's screen (wheel turns excepted) go to every
// watcher, by key, while it watches; false when the display cannot report them.
bool follow_screen_presses(const void* key, std::function<void()> watcher);
void stop_following_screen_presses(const void* key);

}  // namespace parlino::shell::gtk
