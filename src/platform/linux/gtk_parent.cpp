#include "platform/linux/gtk_parent.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace parlino::platform::linux_desktop {

GtkWindow* own_window(std::uint64_t xid) {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (xid == 0 || !display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  GdkWindow* native = gdk_x11_window_lookup_for_display(display, static_cast<Window>(xid));
  if (!native) return nullptr;
  gpointer widget = nullptr;
  gdk_window_get_user_data(gdk_window_get_toplevel(native), &widget);
  if (!widget || !GTK_IS_WINDOW(widget)) return nullptr;
  return GTK_WINDOW(widget);
#else
  (void)xid;
  return nullptr;
#endif
}

bool window_shown(GtkWindow* window) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gtk_widget_get_visible(GTK_WIDGET(window)) || !native || !gdk_window_is_visible(native)) return false;
  return (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED) == 0;
}

MainContextHold::MainContextHold()
    : acquired_(!g_main_context_is_owner(g_main_context_default()) && g_main_context_acquire(g_main_context_default())) {}

MainContextHold::~MainContextHold() {
  if (acquired_) g_main_context_release(g_main_context_default());
}

bool MainContextHold::on_main_thread() const {
  return acquired_ || g_main_context_is_owner(g_main_context_default());
}

}  // namespace parlino::platform::linux_desktop
