#include "support/x11_client.h"

#include <X11/Xlib.h>

#include <memory>

namespace parlino::test {
namespace {

struct CloseDisplay {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// The first window of the tree below `parent` with this WM_NAME.
::Window find_titled(Display* display, ::Window parent, const std::string& title) {
  ::Window root_return = 0, parent_return = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, parent, &root_return, &parent_return, &children, &count)) return 0;
  ::Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
    if (!found) found = find_titled(display, children[i], title);
  }
  if (children) XFree(children);
  return found;
}

std::string title_of(Display* display, ::Window window) {
  while (window) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
      std::string title(name);
      XFree(name);
      return title;
    }
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return {};
    if (children) XFree(children);
    if (parent == root) return {};
    window = parent;
  }
  return {};
}

}  // namespace

std::string focused_window_title(const std::string& display_name) {
  std::unique_ptr<Display, CloseDisplay> display(XOpenDisplay(display_name.c_str()));
  if (!display) return {};
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(display.get(), &focus, &revert);
  if (focus == None || focus == PointerRoot) return {};
  return title_of(display.get(), focus);
}

bool window_viewable(const std::string& display_name, const std::string& title) {
  std::unique_ptr<Display, CloseDisplay> display(XOpenDisplay(display_name.c_str()));
  if (!display) return false;
  const ::Window window = find_titled(display.get(), DefaultRootWindow(display.get()), title);
  XWindowAttributes attributes{};
  return window && XGetWindowAttributes(display.get(), window, &attributes) && attributes.map_state == IsViewable;
}

bool request_window_close(const std::string& display_name, const std::string& title) {
  std::unique_ptr<Display, CloseDisplay> display(XOpenDisplay(display_name.c_str()));
  if (!display) return false;
  const ::Window window = find_titled(display.get(), DefaultRootWindow(display.get()), title);
  if (!window) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display.get(), window, False, NoEventMask, &event) != 0;
  XSync(display.get(), False);
  return sent;
}

}  // namespace parlino::test
