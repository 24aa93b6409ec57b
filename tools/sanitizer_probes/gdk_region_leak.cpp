// A region of GDK's that our code asks for and never destroys, in a program whose window another
// client destroys (GDK drops regions of its own then, which the leak rules accept).
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

// Turns the main loop until `done` holds or five seconds have passed.
template <typename Done>
bool turn_until(Done done) {
  const gint64 until = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE);
  return done();
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 2;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 80);
  int draws = 0;
  bool destroyed = false;
  g_signal_connect_swapped(window, "draw", G_CALLBACK(+[](int* n) {
                             ++*n;
                             return gboolean(FALSE);
                           }),
                           &draws);
  g_signal_connect_swapped(window, "destroy", G_CALLBACK(+[](bool* d) { *d = true; }), &destroyed);
  gtk_widget_show(window);
  if (!turn_until([&] { return draws > 0; })) return 3;
  gtk_widget_queue_draw(window);
  if (!turn_until([&] { return draws > 1; })) return 3;
  Display* other = XOpenDisplay(nullptr);
  if (!other) return 2;
  XDestroyWindow(other, GDK_WINDOW_XID(gtk_widget_get_window(window)));
  XCloseDisplay(other);
  if (!turn_until([&] { return destroyed; })) return 3;
  cairo_region_t* clip = gdk_window_get_clip_region(gdk_get_default_root_window());
  clip = nullptr;
  return clip != nullptr;
}
