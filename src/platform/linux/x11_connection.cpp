/*
 * Opens and closes Xlib connections and keeps one process-wide record of their errors and loss.
 * Xlib's handlers are global, so they look the Display up in the shared book: one opened here is
 * recorded for the take and lost queries, any other goes to the handler installed before.
 */
#include "platform/linux/x11_connection.h"

#include <mutex>
#include <set>

namespace parlino::platform::linux_desktop::x11 {
namespace {

// Kept until exit (never destroyed): connections may still close during static destruction.
struct ErrorBook {
  std::mutex m;
  std::set<Display*> ours, access_denied, failed, lost;
};
ErrorBook& book() {
  static auto* b = new ErrorBook();
  return *b;
}
XErrorHandler g_previous_error = nullptr;
XIOErrorHandler g_previous_io = nullptr;

int on_error(Display* d, XErrorEvent* e) {
  {
    std::lock_guard lock(book().m);
    if (book().ours.contains(d)) {
      // BadAccess goes into both sets, so take_access_denied and take_error each report it and
      // reading one does not clear the other.
      if (e->error_code == BadAccess) book().access_denied.insert(d);
      book().failed.insert(d);
      return 0;
    }
  }
  return g_previous_error ? g_previous_error(d, e) : 0;
}
int on_io_error(Display* d) {
  {
    std::lock_guard lock(book().m);
    if (book().ours.contains(d)) {
      book().lost.insert(d);
      return 0;
    }
  }
  return g_previous_io ? g_previous_io(d) : 0;
}
void on_io_exit(Display* d, void*) {
  std::lock_guard lock(book().m);
  book().lost.insert(d);
}

}  // namespace

Display* open_connection() {
  static std::once_flag handlers;
  std::call_once(handlers, [] {
    XInitThreads();
    g_previous_error = XSetErrorHandler(on_error);
    g_previous_io = XSetIOErrorHandler(on_io_error);
  });
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  // Xlib calls this exit handler after the I/O error handler returns; its default one ends the
  // process.
  XSetIOErrorExitHandler(d, on_io_exit, nullptr);
  std::lock_guard lock(book().m);
  book().ours.insert(d);
  return d;
}

bool connection_lost(Display* d) {
  std::lock_guard lock(book().m);
  return book().lost.contains(d);
}

bool take_access_denied(Display* d) {
  std::lock_guard lock(book().m);
  return book().access_denied.erase(d) != 0;
}

bool take_error(Display* d) {
  std::lock_guard lock(book().m);
  return book().failed.erase(d) != 0;
}

void close_connection(Display* d) {
  bool dead;
  {
    std::lock_guard lock(book().m);
    dead = book().lost.contains(d);
    // A lost connection keeps its entries: its Display is never freed, so no later connection can
    // get the same address and count as lost.
    if (!dead) {
      book().ours.erase(d);
      book().access_denied.erase(d);
      book().failed.erase(d);
    }
  }
  if (!dead) XCloseDisplay(d);
}

}  // namespace parlino::platform::linux_desktop::x11
