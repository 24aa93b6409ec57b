// A worker thread writes a value that a GLib main-loop callback reads, with nothing ordering the two:
// the thread sanitizer must report it although GLib's dispatch is on the callback's stack.
#include <glib.h>

#include <thread>

namespace {

int shared_value = 0;

gboolean read_value(gpointer loop) {
  g_print("read %d\n", shared_value);
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread worker([] { shared_value = 42; });
  g_timeout_add(200, read_value, loop);
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
  return 0;
}
