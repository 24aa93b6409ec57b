#include "platform/linux/x11_window_server.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/linux/x11_connection.h"

namespace parlino::platform::linux_desktop {
namespace {

constexpr long kSourcePager = 2;  // _NET_ACTIVE_WINDOW source indication: a pager or tool

// The CARDINAL/WINDOW list property of a window; empty when absent.
std::vector<unsigned long> list_property(Display* d, Window w, const char* name, Atom type) {
  std::vector<unsigned long> out;
  Atom atom = XInternAtom(d, name, True);
  if (atom == None) return out;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, atom, 0, 65536, False, type, &actual, &format, &count, &after, &data) == Success &&
      data) {
    if (format == 32 && actual == type) {
      auto* items = reinterpret_cast<unsigned long*>(data);
      out.assign(items, items + count);
    }
    XFree(data);
  }
  return out;
}

// A UTF8_STRING property of a window; empty when absent.
std::string text_property(Display* d, Window w, const char* name) {
  Atom atom = XInternAtom(d, name, True);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", True);
  if (atom == None || utf8 == None) return {};
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, atom, 0, 1024, False, utf8, &actual, &format, &count, &after, &data) == Success &&
      data) {
    if (format == 8 && actual == utf8) out.assign(reinterpret_cast<const char*>(data), count);
    XFree(data);
  }
  return out;
}

std::optional<std::int64_t> window_pid(Display* d, Window w) {
  auto pid = list_property(d, w, "_NET_WM_PID", XA_CARDINAL);
  if (pid.size() != 1) return std::nullopt;
  return static_cast<std::int64_t>(pid[0]);
}

// The child of the root that holds `w`; None when it cannot be found.
Window top_level(Display* d, Window w) {
  Window root = DefaultRootWindow(d);
  for (int depth = 0; w != None && w != root && depth < 64; ++depth) {
    Window r = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &count)) return None;
    if (children) XFree(children);
    if (parent == root) return w;
    w = parent;
  }
  return None;
}

class X11FocusWatch final : public FocusWatch {
 public:
  X11FocusWatch(Display* d, int wake_fd, Atom active, Atom stacking)
      : d_(d), wake_fd_(wake_fd), active_(active), stacking_(stacking) {}
  ~X11FocusWatch() override {
    ::close(wake_fd_);
    x11::close_connection(d_);
  }

  FocusWait wait(std::optional<std::chrono::milliseconds> timeout) override {
    using Clock = std::chrono::steady_clock;
    const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
    for (;;) {
      bool changed = false;
      while (!x11::connection_lost(d_) && XPending(d_) > 0) {
        XEvent event;
        XNextEvent(d_, &event);
        if (event.type == PropertyNotify && (event.xproperty.atom == active_ || event.xproperty.atom == stacking_))
          changed = true;
      }
      if (x11::connection_lost(d_)) return FocusWait::Lost;
      if (changed) return FocusWait::Changed;
      int wait_ms = -1;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return FocusWait::TimedOut;
        wait_ms = static_cast<int>(left);
      }
      pollfd fds[] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, wait_ms);
      if (ready < 0 && errno != EINTR) return FocusWait::Lost;
      if (ready > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t count = 0;
        (void)::read(wake_fd_, &count, sizeof count);
        return FocusWait::Changed;
      }
      if (ready > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) return FocusWait::Lost;
    }
  }

  void wake() override {
    const std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
  }

 private:
  Display* d_;
  int wake_fd_;
  Atom active_;
  Atom stacking_;
};

}  // namespace

std::unique_ptr<FocusWatch> X11WindowServer::watch_focus() {
  Display* d = x11::open_connection();
  if (!d) return nullptr;
  Window root = DefaultRootWindow(d);
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  bool managed = false;
  for (auto atom : list_property(d, root, "_NET_SUPPORTED", XA_ATOM))
    if (atom == active) managed = true;
  const int wake_fd = managed ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  if (wake_fd < 0) {
    x11::close_connection(d);
    return nullptr;
  }
  XSelectInput(d, root, PropertyChangeMask);
  XFlush(d);
  return std::make_unique<X11FocusWatch>(d, wake_fd, active, XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False));
}

X11WindowServer::~X11WindowServer() {
  if (display_) x11::close_connection(static_cast<Display*>(display_));
}

void* X11WindowServer::display() {
  if (display_ && x11::connection_lost(static_cast<Display*>(display_))) return nullptr;
  if (!display_ && !tried_) {
    tried_ = true;
    display_ = x11::open_connection();
  }
  return display_;
}

Result<std::vector<WindowEntry>> X11WindowServer::on_screen_windows() {
  std::lock_guard lock(m_);
  auto* d = static_cast<Display*>(display());
  if (!d) return fail("the window server is unavailable");
  Window root = DefaultRootWindow(d);
  auto stacking = list_property(d, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  if (stacking.empty()) {
    Window r = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, root, &r, &parent, &children, &count) && children) {
      stacking.assign(children, children + count);
      XFree(children);
    }
  }
  Window active = None;
  if (auto named = list_property(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW); named.size() == 1) active = named[0];
  std::vector<WindowEntry> out;
  out.reserve(stacking.size());
  for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
    Window w = *it;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, w, &attributes) || attributes.map_state != IsViewable ||
        attributes.c_class == InputOnly)
      continue;
    int x = 0, y = 0;
    Window child = None;
    if (!XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child)) continue;
    WindowEntry entry;
    entry.number = static_cast<std::int64_t>(w);
    entry.owner_pid = window_pid(d, w);
    entry.layer = 0;
    entry.bounds = ax::Rect{double(x), double(y), double(attributes.width), double(attributes.height)};
    // left, right, top, bottom
    if (auto extents = list_property(d, w, "_NET_FRAME_EXTENTS", XA_CARDINAL); extents.size() == 4) {
      const auto [left, right, top, bottom] = std::array{double(extents[0]), double(extents[1]),
                                                         double(extents[2]), double(extents[3])};
      entry.frame = ax::Rect{x - left, y - top, attributes.width + left + right, attributes.height + top + bottom};
    }
    entry.active = w == active;
    out.push_back(entry);
  }
  (void)x11::take_error(d);  // a window that went away meanwhile was skipped
  if (x11::connection_lost(d)) return fail("the window server connection was lost");
  return out;
}

Result<std::int64_t> X11WindowServer::frontmost_pid() {
  std::lock_guard lock(m_);
  auto* d = static_cast<Display*>(display());
  if (!d) return fail("the window server is unavailable");
  Window root = DefaultRootWindow(d);
  Window front = None;
  if (auto active = list_property(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW); active.size() == 1) front = active[0];
  if (front == None) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus != None && focus != PointerRoot) front = top_level(d, focus);
  }
  std::optional<std::int64_t> pid;
  if (front != None) pid = window_pid(d, front);
  (void)x11::take_error(d);
  if (x11::connection_lost(d)) return fail("the window server connection was lost");
  if (front == None) return 0;
  if (!pid) return -1;
  return *pid;
}

Result<Activation> X11WindowServer::activate(std::int32_t pid, std::uint64_t window) {
  if (pid < 1 || (kill(pid, 0) != 0 && errno == ESRCH)) return Activation::Exited;
  std::lock_guard lock(m_);
  auto* d = static_cast<Display*>(display());
  if (!d) return fail("the window server is unavailable");
  (void)x11::take_error(d);
  send_activation(d, window);
  XSync(d, False);
  if (x11::take_error(d) || x11::connection_lost(d)) return Activation::Refused;
  return Activation::Done;
}

int X11WindowServer::raise(std::uint64_t window) {
  std::lock_guard lock(m_);
  auto* d = static_cast<Display*>(display());
  if (!d) return ax::kCannotComplete;
  (void)x11::take_error(d);
  send_activation(d, window);
  XSync(d, False);
  if (x11::connection_lost(d)) return ax::kCannotComplete;
  return x11::take_error(d) ? ax::kInvalidElement : ax::kSuccess;
}

WindowClass X11WindowServer::window_class(std::uint64_t window) {
  std::lock_guard lock(m_);
  auto* d = static_cast<Display*>(display());
  if (!d) return {};
  const auto w = static_cast<Window>(window);
  WindowClass out;
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint)) {
    if (hint.res_name) out.instance = hint.res_name;
    if (hint.res_class) out.name = hint.res_class;
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  out.application_id = text_property(d, w, "_GTK_APPLICATION_ID");
  (void)x11::take_error(d);  // a window that went away has no class
  if (x11::connection_lost(d)) return {};
  return out;
}

void X11WindowServer::send_activation(void* display, std::uint64_t window) {
  auto* d = static_cast<Display*>(display);
  Window root = DefaultRootWindow(d);
  auto w = static_cast<Window>(window);
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  bool managed = false;
  for (auto atom : list_property(d, root, "_NET_SUPPORTED", XA_ATOM))
    if (atom == active) managed = true;
  if (managed) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = active;
    event.xclient.format = 32;
    event.xclient.data.l[0] = kSourcePager;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    XRaiseWindow(d, w);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
  }
}

}  // namespace parlino::platform::linux_desktop
