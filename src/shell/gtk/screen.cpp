#include "shell/gtk/screen.h"

#include <map>
#include <utility>
#include <vector>

#include <X11/extensions/XInput2.h>

namespace parlino::shell::gtk {
namespace {

// The work areas of the monitors of the default display. GDK reads one from the root window's
// properties at every call (X round trips), and the capsule and the dock ask for them with every
// frame: each is kept until a property of the root window changes (as the window manager's new
// work area does), a monitor comes or goes, or its geometry changes. GDK reads one again only
// once the server has just answered the round trip of `server`: while another client's grab holds
// the server, the area last known (or the monitor's whole frame) stands. Main thread.
class WorkAreas {
 public:
  GdkRectangle of(GdkMonitor* monitor, ServerQueries* server) {
    GdkRectangle frame{}, work{};
    gdk_monitor_get_geometry(monitor, &frame);
    if (!watch(gdk_monitor_get_display(monitor))) {
      gdk_monitor_get_workarea(monitor, &work);
      return work;
    }
    auto it = known_.find(monitor);
    if (it != known_.end() && gdk_rectangle_equal(&it->second.first, &frame)) return it->second.second;
    if (!server || !server->answering()) return it != known_.end() ? it->second.second : frame;
    gdk_monitor_get_workarea(monitor, &work);
    return known_.insert_or_assign(monitor, std::pair{frame, work}).first->second.second;
  }

 private:
  // Whether the areas of `display`'s monitors are kept: those of the default display only, whose
  // root window's property changes this object then hears of.
  bool watch(GdkDisplay* display) {
    if (display != gdk_display_get_default()) return false;
    if (watched_ == display) return true;
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    if (!GDK_IS_X11_WINDOW(root)) return false;
    watched_ = display;
    gdk_window_set_events(root, GdkEventMask(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
    gdk_window_add_filter(root, on_root_event, this);
    g_signal_connect_swapped(display, "monitor-added", G_CALLBACK(forget), this);
    g_signal_connect_swapped(display, "monitor-removed", G_CALLBACK(forget), this);
    return true;
  }
  static void forget(WorkAreas* self) { self->known_.clear(); }
  static GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer self) {
    if (static_cast<XEvent*>(xevent)->type == PropertyNotify) forget(static_cast<WorkAreas*>(self));
    return GDK_FILTER_CONTINUE;
  }

  GdkDisplay* watched_ = nullptr;
  std::map<GdkMonitor*, std::pair<GdkRectangle, GdkRectangle>> known_;  // geometry, work area
};

}  // namespace

GdkRectangle work_area(GdkMonitor* monitor, ServerQueries* server) {
  static WorkAreas areas;  // lives as long as the display it watches
  return areas.of(monitor, server);
}

Monitor physical_monitor(GdkMonitor* monitor, ServerQueries* server) {
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle frame{};
  gdk_monitor_get_geometry(monitor, &frame);
  const GdkRectangle work = work_area(monitor, server);
  auto px = [scale](const GdkRectangle& r) {
    return Rect{r.x * scale, r.y * scale, r.width * scale, r.height * scale};
  };
  return Monitor{px(frame), px(work), double(scale)};
}

GdkMonitor* monitor_at(GdkDisplay* display, const GdkRectangle& area) {
  GdkMonitor* best = nullptr;
  long most = 0;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle frame{}, shared{};
    gdk_monitor_get_geometry(monitor, &frame);
    if (!gdk_rectangle_intersect(&frame, &area, &shared) || long(shared.width) * shared.height <= most) continue;
    most = long(shared.width) * shared.height;
    best = monitor;
  }
  return best ? best : gdk_display_get_monitor_at_point(display, area.x + area.width / 2, area.y + area.height / 2);
}

namespace {

// Mouse button presses anywhere on the default display's screen, seen through XInput2 raw events
// on the root window: selected only while someone watches, and never a grab, so each press still
// goes where it was meant to. Main thread.
class ScreenPresses {
 public:
  using Watcher = std::function<void()>;
  // False when the display cannot report them.
  bool watch(const void* key, Watcher watcher) {
    if (!watchers_.empty() || select(true)) {
      watchers_.insert_or_assign(key, std::move(watcher));
      return true;
    }
    return false;
  }
  void unwatch(const void* key) {
    if (watchers_.erase(key) && watchers_.empty()) select(false);
  }

 private:
  bool select(bool on) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* d = GDK_DISPLAY_XDISPLAY(display);
    if (opcode_ <= 0) {
      opcode_ = xinput_opcode(display);
      if (opcode_ <= 0) return false;
      gdk_window_add_filter(nullptr, on_event, this);
    }
    unsigned char bits[XIMaskLen(XI_RawButtonPress)] = {};
    if (on) XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask{XIAllMasterDevices, on ? int(sizeof bits) : 0, bits};
    // No round trip: GDK has negotiated XInput 2 on its connection, whose raw events these are.
    gdk_x11_display_error_trap_push(display);
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    gdk_x11_display_error_trap_pop_ignored(display);
    return true;
  }
  // The opcode GDK's XInput 2 device manager asked the server for; 0 without one.
  static int xinput_opcode(GdkDisplay* display) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkDeviceManager* manager = gdk_display_get_device_manager(display);
    G_GNUC_END_IGNORE_DEPRECATIONS
    int opcode = 0;
    if (manager && GDK_IS_X11_DEVICE_MANAGER_XI2(manager)) g_object_get(manager, "opcode", &opcode, nullptr);
    return opcode;
  }
  static GdkFilterReturn on_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<ScreenPresses*>(data);
    const auto& cookie = static_cast<XEvent*>(xevent)->xcookie;
    if (cookie.type != GenericEvent || cookie.extension != self->opcode_ || cookie.evtype != XI_RawButtonPress ||
        !cookie.data || self->watchers_.empty())
      return GDK_FILTER_CONTINUE;
    const int button = static_cast<const XIRawEvent*>(cookie.data)->detail;
    if (button >= 4 && button <= 7) return GDK_FILTER_CONTINUE;  // wheel turns
    std::vector<Watcher> now;                                    // a watcher may stop watching
    for (const auto& [key, watcher] : self->watchers_) now.push_back(watcher);
    for (auto& watcher : now) watcher();
    return GDK_FILTER_CONTINUE;
  }

  int opcode_ = 0;
  std::map<const void*, Watcher> watchers_;
};

ScreenPresses& screen_presses() {
  static ScreenPresses presses;  // lives as long as the display it watches
  return presses;
}

}  // namespace

bool follow_screen_presses(const void* key, std::function<void()> watcher) {
  return screen_presses().watch(key, std::move(watcher));
}

void stop_following_screen_presses(const void* key) { screen_presses().unwatch(key); }

Result<GdkDisplay*> main_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("no display is open");
  return display;
}

}  // namespace parlino::shell::gtk
