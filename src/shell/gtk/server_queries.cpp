#include "shell/gtk/server_queries.h"

#include <sys/socket.h>

#include <array>
#include <utility>

#include <X11/Xatom.h>
#include <X11/extensions/Xcomposite.h>

#include "core/named_thread.h"
#include "platform/linux/x11_connection.h"

namespace parlino::shell::gtk {

namespace x11 = platform::linux_desktop::x11;
using Clock = std::chrono::steady_clock;

std::unique_ptr<ServerQueries> ServerQueries::start() {
  Display* d = x11::open_connection();
  if (!d) return nullptr;
  return std::unique_ptr<ServerQueries>(new ServerQueries(d));
}

ServerQueries::ServerQueries(Display* display)
    : display_(display), thread_(rt::spawn_named_thread("parlino-xquery", [this] { loop(); })) {}

ServerQueries::~ServerQueries() {
  bool held;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    held = running_;
    changed_.notify_all();
  }
  // A query held up by a grab ends when the connection's socket is shut under it; the connection,
  // dead then, is left as it is.
  if (held) ::shutdown(ConnectionNumber(display_), SHUT_RDWR);
  thread_.join();
  if (!held) x11::close_connection(display_);
}

bool ServerQueries::ask(Query query) {
  std::unique_lock lock(mutex_);
  const auto deadline = Clock::now() + kAnswerWait;
  if (gave_up_ || !changed_.wait_until(lock, deadline, [&] { return stop_ || (!running_ && !next_); }) || stop_)
    return false;
  next_ = std::move(query);
  const std::uint64_t ticket = ++given_;
  changed_.notify_all();
  if (changed_.wait_until(lock, deadline, [&] { return stop_ || finished_ >= ticket; }) && finished_ >= ticket)
    return true;
  if (finished_ < ticket) gave_up_ = true;
  return false;
}

void ServerQueries::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || next_.has_value(); });
    if (stop_) return;
    Query query = std::move(*next_);
    next_.reset();
    running_ = true;
    lock.unlock();
    if (!x11::connection_lost(display_)) query(display_);
    lock.lock();
    running_ = false;
    gave_up_ = false;
    ++finished_;
    changed_.notify_all();
  }
}

std::optional<Position> ServerQueries::pointer() {
  (void)ask([this](Display* d) {
    ::Window root = None, child = None;
    int x = 0, y = 0, window_x = 0, window_y = 0;
    unsigned mask = 0;
    const bool here = XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &window_x, &window_y, &mask);
    if (x11::connection_lost(d)) return;
    std::lock_guard lock(mutex_);
    pointer_ = here ? std::optional(Position{x, y}) : std::nullopt;
  });
  std::lock_guard lock(mutex_);
  return pointer_;
}

std::optional<Position> ServerQueries::origin(::Window window) {
  (void)ask([this, window](Display* d) {
    int x = 0, y = 0;
    ::Window child = None;
    const bool translated = XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    const bool failed = x11::take_error(d) || !translated;  // a window gone meanwhile
    if (x11::connection_lost(d)) return;
    std::lock_guard lock(mutex_);
    if (failed)
      origins_.erase(window);
    else
      origins_.insert_or_assign(window, Position{x, y});
  });
  std::lock_guard lock(mutex_);
  auto it = origins_.find(window);
  return it == origins_.end() ? std::nullopt : std::optional(it->second);
}

namespace {

// The left, right, top and bottom extents of the frame the window manager names on the window.
std::optional<std::array<long, 4>> frame_extents(Display* d, ::Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom name = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
  std::optional<std::array<long, 4>> extents;
  if (XGetWindowProperty(d, window, name, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      type == XA_CARDINAL && format == 32 && count == 4) {
    const auto* values = reinterpret_cast<const long*>(data);
    extents = std::array<long, 4>{values[0], values[1], values[2], values[3]};
  }
  if (data) XFree(data);
  return extents;
}

std::optional<Rect> frame_of(Display* d, ::Window window) {
  const ::Window root = DefaultRootWindow(d);
  if (const auto extents = frame_extents(d, window)) {
    XWindowAttributes attributes{};
    int x = 0, y = 0;
    ::Window child = None;
    if (!XGetWindowAttributes(d, window, &attributes) || !XTranslateCoordinates(d, window, root, 0, 0, &x, &y, &child))
      return std::nullopt;
    const auto [left, right, top, bottom] = *extents;
    return Rect{x - int(left), y - int(top), attributes.width + int(left + right),
                attributes.height + int(top + bottom)};
  }
  ::Window top = window;
  for (int depth = 0; depth < 8; ++depth) {
    ::Window root_return = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, top, &root_return, &parent, &children, &count)) return std::nullopt;
    if (children) XFree(children);
    if (parent == root || parent == None) break;
    top = parent;
  }
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(d, top, &attributes)) return std::nullopt;
  const int border = attributes.border_width;
  return Rect{attributes.x, attributes.y, attributes.width + 2 * border, attributes.height + 2 * border};
}

}  // namespace

std::optional<Rect> ServerQueries::frame(::Window window) {
  (void)ask([this, window](Display* d) {
    auto rect = frame_of(d, window);
    if (x11::take_error(d)) rect.reset();  // a window gone meanwhile
    if (x11::connection_lost(d)) return;
    std::lock_guard lock(mutex_);
    if (rect)
      frames_.insert_or_assign(window, *rect);
    else
      frames_.erase(window);
  });
  std::lock_guard lock(mutex_);
  auto it = frames_.find(window);
  return it == frames_.end() ? std::nullopt : std::optional(it->second);
}

// GDK focuses a child of its toplevels: the focus is followed up to the root.
bool ServerQueries::focus_within(::Window top) {
  (void)ask([this, top](Display* d) {
    ::Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    bool within = false;
    for (int depth = 0; depth < 8 && focus != None && focus != PointerRoot && !within; ++depth) {
      within = focus == top;
      ::Window root = None, parent = None, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(d, focus, &root, &parent, &children, &count)) break;
      if (children) XFree(children);
      if (parent == root) break;
      focus = parent;
    }
    (void)x11::take_error(d);  // a window that went away meanwhile ended the walk
    if (x11::connection_lost(d)) return;
    std::lock_guard lock(mutex_);
    focus_within_.insert_or_assign(top, within);
  });
  std::lock_guard lock(mutex_);
  auto it = focus_within_.find(top);
  return it != focus_within_.end() && it->second;
}

bool ServerQueries::redirected() {
  (void)ask([this](Display* d) {
    const ::Window probe = probe_window(d);
    (void)x11::take_error(d);
    const Pixmap pixmap = probe ? XCompositeNameWindowPixmap(d, probe) : 0;
    XSync(d, False);
    const bool named = pixmap && !x11::take_error(d) && !x11::connection_lost(d);
    if (named) {
      XFreePixmap(d, pixmap);
      XFlush(d);
    }
    if (x11::connection_lost(d)) return;
    std::lock_guard lock(mutex_);
    redirected_ = named;
  });
  std::lock_guard lock(mutex_);
  return redirected_;
}

bool ServerQueries::answering() {
  return ask([](Display* d) { XSync(d, False); });
}

// Made once, on the thread: override-redirect, so that no window manager frames it, and kept as
// long as the connection lives.
::Window ServerQueries::probe_window(Display* d) {
  if (probe_) return probe_;
  int event = 0, error = 0, major = 0, minor = 4;
  if (!XCompositeQueryExtension(d, &event, &error) || !XCompositeQueryVersion(d, &major, &minor)) return 0;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  probe_ = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect, &attributes);
  XMapWindow(d, probe_);
  return probe_;
}

}  // namespace parlino::shell::gtk
