/*
 * Inspects and drives windows on an X display from the outside, the way a separate client would.
 * The free functions each open a connection of their own, find the window by title or id, do their
 * requests and close it again, so no state is kept between calls except the set of helper
 * connections and the error handler. FocusHolder and StandInDesktop keep theirs open, since their
 * windows live only as long as the connection. Input calls end with XSync, so the server has
 * handled the requests before they return. Failure shows as false, an empty result or a null
 * pointer.
 */
#include "support/x11_client.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace parlino::test {
namespace {

// The helpers' own connections. Their errors are ignored: a window can vanish while the tree is
// walked, and Xlib's default handler would end the test process. Other connections keep the
// handler that was there before.
std::mutex g_displays_mutex;
// Read by the error handler, which Xlib calls process-wide for every connection, so a connection
// has to be listed here to have its errors ignored.
std::set<Display*> g_displays;
XErrorHandler g_previous_handler = nullptr;

int ignore_on_helper_displays(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(g_displays_mutex);
    if (g_displays.contains(display)) return 0;
  }
  // Called with the mutex released, so the earlier handler may itself open or close helper
  // connections. The return value is ignored by Xlib.
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

struct CloseDisplay {
  void operator()(Display* d) const {
    XCloseDisplay(d);
    // The entry is removed after closing, because XCloseDisplay still syncs with the server and
    // can deliver late errors, which must find the connection in the set.
    std::lock_guard lock(g_displays_mutex);
    g_displays.erase(d);
  }
};

std::unique_ptr<Display, CloseDisplay> open_display(const std::string& name) {
  static std::once_flag handler;
  // Installed once, so the handler saved as the previous one is never this function itself;
  // installing it again would make it call itself without end. A handler that other code sets
  // later replaces this one for good.
  std::call_once(handler, [] { g_previous_handler = XSetErrorHandler(ignore_on_helper_displays); });
  Display* display = XOpenDisplay(name.c_str());
  if (display) {
    std::lock_guard lock(g_displays_mutex);
    g_displays.insert(display);
  }
  return std::unique_ptr<Display, CloseDisplay>(display);
}

// The first window of the tree below `parent` with this WM_NAME (and viewable, when asked).
::Window find_titled(Display* display, ::Window parent, const std::string& title, bool viewable = false) {
  ::Window root_return = 0, parent_return = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  // A parent that has vanished gives 0, the same as no match.
  if (!XQueryTree(display, parent, &root_return, &parent_return, &children, &count)) return 0;
  ::Window found = 0;
  // Depth first: each child's own name is tested before its subtree, and the loop ends at the
  // first match. The window passed in as parent is not tested itself.
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      XWindowAttributes attributes{};
      if (title == name && (!viewable || (XGetWindowAttributes(display, children[i], &attributes) &&
                                          attributes.map_state == IsViewable)))
        found = children[i];
      XFree(name);
    }
    // Also reached when the title matched but the window was not viewable, so a viewable window of
    // the same title further down is still found.
    if (!found) found = find_titled(display, children[i], title, viewable);
  }
  if (children) XFree(children);
  return found;
}

// The bits of `mask` as an 8-bit channel.
std::uint32_t channel(unsigned long pixel, unsigned long mask) {
  // A zero mask has no lowest set bit, and the search below would never find one.
  if (!mask) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  const unsigned long max = mask >> shift;
  // Scales any mask width to 0-255. With the mask 0xf800 the shift is 11 and max is 31, so a raw
  // value of 16 gives 16 * 255 / 31 = 131. With an 8-bit mask the value comes out unchanged.
  return static_cast<std::uint32_t>(((pixel & mask) >> shift) * 255 / max);
}

// Climbs from the window towards the root until a window has a name. The focus often sits on an
// unnamed inner window while the title is on one of its ancestors.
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
    // Stops below the root, so a name set on the root is not taken for a window's title.
    if (parent == root) return {};
    window = parent;
  }
  return {};
}

}  // namespace

std::string focused_window_title(const std::string& display_name) {
  auto display = open_display(display_name);
  if (!display) return {};
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(display.get(), &focus, &revert);
  // None and PointerRoot are special values, not windows: nobody has the focus, or it follows the
  // pointer.
  if (focus == None || focus == PointerRoot) return {};
  return title_of(display.get(), focus);
}

bool window_manager_running(const std::string& display) {
  auto d = open_display(display);
  if (!d) return false;
  // True asks only for an existing atom. If no client has ever used the name, no window manager
  // can have set the property.
  Atom check = XInternAtom(d.get(), "_NET_SUPPORTING_WM_CHECK", True);
  if (check == 0) return false;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Reads one item of the property on the root window. StandInDesktop::start sets the same
  // property, so it counts as a running window manager here.
  const bool found = XGetWindowProperty(d.get(), DefaultRootWindow(d.get()), check, 0, 1, False, AnyPropertyType,
                                        &type, &format, &count, &after, &data) == Success &&
                     count == 1;
  if (data) XFree(data);
  return found;
}

bool window_viewable(const std::string& display_name, const std::string& title) {
  auto display = open_display(display_name);
  if (!display) return false;
  // Searches without the viewable filter, so the first window with the title is the one judged.
  // window_geometry and grab_window pass over unmapped ones instead.
  const ::Window window = find_titled(display.get(), DefaultRootWindow(display.get()), title);
  XWindowAttributes attributes{};
  return window && XGetWindowAttributes(display.get(), window, &attributes) && attributes.map_state == IsViewable;
}

std::optional<WindowGeometry> window_geometry(const std::string& display_name, const std::string& title) {
  auto display = open_display(display_name);
  if (!display) return std::nullopt;
  const ::Window root = DefaultRootWindow(display.get());
  const ::Window window = find_titled(display.get(), root, title, true);
  XWindowAttributes attributes{};
  if (!window || !XGetWindowAttributes(display.get(), window, &attributes)) return std::nullopt;
  WindowGeometry g;
  g.id = window;
  ::Window child = 0;
  // The position in the attributes is relative to the parent, which may be a window manager's
  // frame, so the window's origin is translated to root coordinates.
  XTranslateCoordinates(display.get(), window, root, 0, 0, &g.x, &g.y, &child);
  g.width = attributes.width;
  g.height = attributes.height;
  g.screen_width = DisplayWidth(display.get(), DefaultScreen(display.get()));
  g.screen_height = DisplayHeight(display.get(), DefaultScreen(display.get()));
  XSizeHints hints{};
  long supplied = 0;
  // The minimum size is taken only when the window states one; otherwise the fields keep their
  // defaults.
  if (XGetWMNormalHints(display.get(), window, &hints, &supplied) && (hints.flags & PMinSize)) {
    g.min_width = hints.min_width;
    g.min_height = hints.min_height;
  }
  return g;
}

std::optional<Screenshot> grab_window(const std::string& display_name, const std::string& title) {
  auto display = open_display(display_name);
  if (!display) return std::nullopt;
  const ::Window window = find_titled(display.get(), DefaultRootWindow(display.get()), title, true);
  XWindowAttributes attributes{};
  if (!window || !XGetWindowAttributes(display.get(), window, &attributes)) return std::nullopt;
  // The server refuses this for a window that is not viewable or reaches outside the screen. The
  // error is swallowed by the handler, and the null image becomes an empty result.
  XImage* image = XGetImage(display.get(), window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  Screenshot shot{attributes.width, attributes.height, {}};
  shot.pixels.reserve(static_cast<std::size_t>(shot.width) * shot.height);
  const Visual* visual = attributes.visual;
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      // Each pixel is packed as 0xRRGGBB with the top byte zero, whatever the visual's own layout:
      // red 0x12, green 0x34 and blue 0x56 give 0x123456.
      shot.pixels.push_back(channel(p, visual->red_mask) << 16 | channel(p, visual->green_mask) << 8 |
                            channel(p, visual->blue_mask));
    }
  XDestroyImage(image);
  return shot;
}

// Like grab_window, but takes an id and puts alpha in the top byte, so its values are 0xAARRGGBB
// and don't compare equal to those of grab_window or grab_screen.
std::optional<Screenshot> grab_window_argb(const std::string& display_name, std::uint64_t id) {
  auto display = open_display(display_name);
  if (!display || id == 0) return std::nullopt;
  const auto window = static_cast<::Window>(id);
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display.get(), window, &attributes) || attributes.map_state != IsViewable) return std::nullopt;
  XImage* image = XGetImage(display.get(), window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  const Visual* visual = attributes.visual;
  // X visuals describe no alpha mask, so it is taken as the bits no colour uses: masks 0xff0000,
  // 0xff00 and 0xff leave 0xff000000. The final mask drops the upper half of a 64-bit unsigned
  // long. At other depths the mask is 0 and each pixel counts as opaque.
  const unsigned long alpha_mask =
      attributes.depth == 32 ? ~(visual->red_mask | visual->green_mask | visual->blue_mask) & 0xffffffffUL : 0;
  Screenshot shot{attributes.width, attributes.height, {}};
  shot.pixels.reserve(static_cast<std::size_t>(shot.width) * shot.height);
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      const std::uint32_t alpha = alpha_mask ? channel(p, alpha_mask) : 0xff;
      // The colours are stored as the window holds them; they are not divided by alpha.
      shot.pixels.push_back(alpha << 24 | channel(p, visual->red_mask) << 16 | channel(p, visual->green_mask) << 8 |
                            channel(p, visual->blue_mask));
    }
  XDestroyImage(image);
  return shot;
}

bool compositor_running(const std::string& display_name) {
  auto display = open_display(display_name);
  // A compositing manager announces itself by owning this selection, whose number is the screen's;
  // only screen 0 is asked.
  return display && XGetSelectionOwner(display.get(), XInternAtom(display.get(), "_NET_WM_CM_S0", False)) != 0;
}

// Finds windows that are viewable, 32 bits deep and state in WM_HINTS that they take no input
// focus.
std::vector<Overlay> viewable_overlays(const std::string& display_name) {
  std::vector<Overlay> out;
  auto display = open_display(display_name);
  if (!display) return out;
  Display* d = display.get();
  const ::Window root = DefaultRootWindow(d);
  // A window manager frames its clients: the client is a child of its frame, one level down.
  auto visit = [&](auto& self, ::Window parent, int depth) -> void {
    ::Window root_return = 0, parent_return = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, parent, &root_return, &parent_return, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      // An unmapped window is passed over with its whole subtree, since nothing below it can be
      // viewable.
      if (!XGetWindowAttributes(d, children[i], &attributes) || attributes.map_state != IsViewable) continue;
      XWMHints* hints = XGetWMHints(d, children[i]);
      // Stating the input hint at all marks a window as a client; a missing hint is not a refusal.
      // Only windows without the hint, such as frames, are searched further down.
      const bool named = hints && (hints->flags & InputHint);
      const bool refuses = named && !hints->input;
      if (hints) XFree(hints);
      int x = 0, y = 0;
      ::Window child = 0;
      // Depth 0 visits the root's children, and descent stops at depth 2, so windows up to three
      // levels below the root are looked at. The position is translated to the root because a
      // framed client's own is relative to its frame.
      if (refuses && attributes.depth == 32 && XTranslateCoordinates(d, children[i], root, 0, 0, &x, &y, &child))
        out.push_back({children[i], x, y, attributes.width, attributes.height});
      else if (!named && depth < 2)
        self(self, children[i], depth + 1);
    }
    if (children) XFree(children);
  };
  // The lambda has no name for itself inside its body, so it is passed in as its own first
  // argument.
  visit(visit, root, 0);
  return out;
}

// Measures the shape around a seed point by walking along the seed's row and column until the
// desktop colour. With a row covered from 40 to 59, left is 40 and right 59, both inclusive. The
// seed should lie near the middle: on a rounded shape, a row close to the top edge is shorter than
// the full width.
std::optional<PillPixels> pill_pixels(const Screenshot& shot, int x, int y, std::uint32_t desktop) {
  // A seed outside the picture or on bare desktop has no shape to measure.
  if (x < 0 || y < 0 || x >= shot.width || y >= shot.height || shot.at(x, y) == desktop) return std::nullopt;
  PillPixels p{x, y, x, y};
  while (p.left > 0 && shot.at(p.left - 1, y) != desktop) --p.left;
  while (p.right + 1 < shot.width && shot.at(p.right + 1, y) != desktop) ++p.right;
  while (p.top > 0 && shot.at(x, p.top - 1) != desktop) --p.top;
  while (p.bottom + 1 < shot.height && shot.at(x, p.bottom + 1) != desktop) ++p.bottom;
  std::set<std::uint32_t> seen;
  std::size_t black = 0, all = 0;
  // Counts over the whole box, including the corners where the desktop shows through, so the
  // desktop colour is usually among the colours seen.
  for (int row = p.top; row <= p.bottom; ++row)
    for (int col = p.left; col <= p.right; ++col) {
      const auto c = shot.at(col, row);
      seen.insert(c);
      // Only an exact 0 counts as black. A picture from grab_window_argb holds opaque black as
      // 0xff000000, which would not match.
      black += c == 0;
      ++all;
    }
  p.colours = seen.size();
  // The box holds at least the seed pixel, so the divisor is never zero.
  p.black = double(black) / double(all);
  // True for a shape with rounded corners; a plain rectangle fills all four.
  p.corners_show_desktop = shot.at(p.left, p.top) == desktop && shot.at(p.right, p.top) == desktop &&
                           shot.at(p.left, p.bottom) == desktop && shot.at(p.right, p.bottom) == desktop;
  return p;
}

bool set_desktop_colour(const std::string& display_name, std::uint32_t colour) {
  auto display = open_display(display_name);
  if (!display) return false;
  Display* d = display.get();
  const ::Window root = DefaultRootWindow(d);
  // The colour is used directly as a pixel value, which fits a visual laid out as 0xRRGGBB.
  // Setting the background repaints nothing by itself, so the root is cleared next.
  XSetWindowBackground(d, root, colour);
  XClearWindow(d, root);
  // A compositing manager paints the desktop from the root's background pixmap property instead:
  // a one-pixel pixmap of the colour, kept after this connection closes.
  const Pixmap tile = XCreatePixmap(d, root, 1, 1, unsigned(DefaultDepth(d, DefaultScreen(d))));
  GC gc = XCreateGC(d, tile, 0, nullptr);
  XSetForeground(d, gc, colour);
  XFillRectangle(d, tile, gc, 0, 0, 1, 1);
  XFreeGC(d, gc);
  // Both names are in use for this property. Xlib takes 32-bit items as an array of long, and a
  // Pixmap id has that size, so its address can be passed as it is.
  for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"})
    XChangeProperty(d, root, XInternAtom(d, name, False), XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&tile), 1);
  // Without this the server would free the pixmap when the connection closes at the end of this
  // function, and the properties would name a pixmap that is gone.
  XSetCloseDownMode(d, RetainPermanent);
  XSync(d, False);
  return true;
}

std::optional<Screenshot> grab_screen(const std::string& display_name, int x, int y, int width, int height) {
  auto display = open_display(display_name);
  // The size is checked before the casts below, where a negative number would turn into a huge
  // unsigned one.
  if (!display || width <= 0 || height <= 0) return std::nullopt;
  const ::Window root = DefaultRootWindow(display.get());
  // Taken from the root, so the windows lying over the area are in the picture. An area that
  // reaches outside the screen is refused by the server and gives an empty result.
  XImage* image = XGetImage(display.get(), root, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  const Visual* visual = DefaultVisual(display.get(), DefaultScreen(display.get()));
  Screenshot shot{width, height, {}};
  shot.pixels.reserve(static_cast<std::size_t>(width) * height);
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col) {
      const unsigned long p = XGetPixel(image, col, row);
      shot.pixels.push_back(channel(p, visual->red_mask) << 16 | channel(p, visual->green_mask) << 8 |
                            channel(p, visual->blue_mask));
    }
  XDestroyImage(image);
  return shot;
}

std::optional<std::vector<ShapeRect>> window_shape(const std::string& display_name, std::uint64_t id, ShapeKind kind) {
  auto display = open_display(display_name);
  if (!display || id == 0) return std::nullopt;
  XWindowAttributes attributes{};
  // Asked first to tell the two empty cases apart: a window that is gone gives no value, while an
  // existing window with an empty region gives an empty list. An empty input region means that
  // clicks pass through.
  if (!XGetWindowAttributes(display.get(), static_cast<::Window>(id), &attributes)) return std::nullopt;
  int count = 0, ordering = 0;
  // The rectangles are relative to the window's own origin, not to the root.
  XRectangle* rects = XShapeGetRectangles(display.get(), static_cast<::Window>(id),
                                          kind == ShapeKind::Bounding ? ShapeBounding : ShapeInput, &count, &ordering);
  std::vector<ShapeRect> out;
  for (int i = 0; i < count; ++i) out.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
  if (rects) XFree(rects);
  return out;
}

// The window's own area without borders or a window manager's frame; frame_on_root gives the outer
// one.
std::optional<ShapeRect> window_on_root(const std::string& display_name, std::uint64_t id) {
  auto display = open_display(display_name);
  if (!display || id == 0) return std::nullopt;
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display.get(), static_cast<::Window>(id), &attributes)) return std::nullopt;
  ShapeRect r{0, 0, attributes.width, attributes.height};
  ::Window child = 0;
  if (!XTranslateCoordinates(display.get(), static_cast<::Window>(id), DefaultRootWindow(display.get()), 0, 0, &r.x,
                             &r.y, &child))
    return std::nullopt;
  return r;
}

namespace {

// The child of the root that holds the window: a window manager's frame, or the window itself.
std::optional<::Window> root_child(Display* d, ::Window window) {
  const ::Window root = DefaultRootWindow(d);
  for (;;) {
    ::Window root_return = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, window, &root_return, &parent, &children, &count)) return std::nullopt;
    if (children) XFree(children);
    // A parent of 0 means the window passed in is the root itself, which is then returned.
    if (parent == root || parent == 0) return window;
    window = parent;
  }
}

}  // namespace

std::optional<ShapeRect> frame_on_root(const std::string& display_name, std::uint64_t id) {
  auto display = open_display(display_name);
  if (!display || id == 0) return std::nullopt;
  const auto top = root_child(display.get(), static_cast<::Window>(id));
  XWindowAttributes attributes{};
  if (!top || !XGetWindowAttributes(display.get(), *top, &attributes)) return std::nullopt;
  // Its parent is the root, so x and y are root coordinates already, of the border's outer corner.
  // The width excludes the border: 200 wide with a border of 1 makes 202.
  return ShapeRect{attributes.x, attributes.y, attributes.width + 2 * attributes.border_width,
                   attributes.height + 2 * attributes.border_width};
}

// Stacking order is compared between children of the root, so the window's frame stands for it.
// The list holds every viewable window higher up, whether or not it overlaps.
std::optional<std::vector<ShapeRect>> windows_above(const std::string& display_name, std::uint64_t id) {
  auto display = open_display(display_name);
  if (!display || id == 0) return std::nullopt;
  Display* d = display.get();
  const auto top = root_child(d, static_cast<::Window>(id));
  ::Window root_return = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (!top || !XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) return std::nullopt;
  // The root's children come bottom to top.
  std::vector<ShapeRect> above;
  bool over = false;
  // With the children A, top, B, C and B unmapped, A comes before top and is left out, B is
  // skipped, and only C is listed.
  for (unsigned i = 0; i < count; ++i) {
    if (children[i] == *top) {
      over = true;
      continue;
    }
    XWindowAttributes attributes{};
    if (over && XGetWindowAttributes(d, children[i], &attributes) && attributes.map_state == IsViewable)
      above.push_back({attributes.x, attributes.y, attributes.width + 2 * attributes.border_width,
                       attributes.height + 2 * attributes.border_width});
  }
  if (children) XFree(children);
  // The window can vanish between the two queries; without this, that would look like a window
  // with nothing above it.
  if (!over) return std::nullopt;
  return above;
}

// Three outcomes: true, false, or no value when the window states no preference or can't be read.
std::optional<bool> wm_hints_input(const std::string& display_name, std::uint64_t id) {
  auto display = open_display(display_name);
  if (!display || id == 0) return std::nullopt;
  XWMHints* hints = XGetWMHints(display.get(), static_cast<::Window>(id));
  if (!hints) return std::nullopt;
  std::optional<bool> input;
  if (hints->flags & InputHint) input = hints->input != False;
  XFree(hints);
  return input;
}

// Keeps the connection beside the window's id, because the server destroys the window once the
// connection closes.
struct FocusHolder::Connection {
  std::unique_ptr<Display, CloseDisplay> display;
  ::Window window = 0;
};

std::unique_ptr<FocusHolder> FocusHolder::show(const std::string& display_name, int x, int y, const std::string& title) {
  auto display = open_display(display_name);
  if (!display) return nullptr;
  Display* d = display.get();
  const ::Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, 240, 80, 0, 0, 0x808080);
  XStoreName(d, window, title.c_str());
  XSizeHints hints{};
  // Marks the position as chosen by the user and the program, which asks a window manager to keep
  // it instead of placing the window itself.
  hints.flags = USPosition | PPosition;
  hints.x = x;
  hints.y = y;
  XSetWMNormalHints(d, window, &hints);
  // Selected before mapping; otherwise the first Expose could be missed and the wait below would
  // run to its deadline.
  XSelectInput(d, window, ExposureMask);
  XMapRaised(d, window);
  XSync(d, False);
  // The focus can only go to a viewable window; a window manager maps it once it has framed it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  XEvent event;
  // Polls without blocking, so the deadline holds even if the window is never shown. Returning
  // early closes the connection, and the window goes with it.
  while (!XCheckWindowEvent(d, window, ExposureMask, &event)) {
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On a window that is not yet viewable this would fail with an error that the handler swallows,
  // so the wait above is what makes it dependable.
  XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  std::unique_ptr<FocusHolder> holder(new FocusHolder);
  holder->connection_ = std::make_unique<Connection>(Connection{std::move(display), window});
  return holder;
}

FocusHolder::~FocusHolder() {
  if (!connection_) return;
  XDestroyWindow(connection_->display.get(), connection_->window);
  // Waits until the server has removed the window, so a check made right after sees it gone. The
  // connection itself closes afterwards, with the member.
  XSync(connection_->display.get(), False);
}

struct StandInDesktop::Connection {
  std::unique_ptr<Display, CloseDisplay> display;
  ::Window check = 0;
  ::Window plain = 0;
};

// Plays the parts of a window manager that clients look for: it publishes the root properties,
// then covers the screen with a plain window and gives it the focus. It manages no windows.
std::unique_ptr<StandInDesktop> StandInDesktop::start(const std::string& display_name, const Options& options) {
  auto display = open_display(display_name);
  if (!display) return nullptr;
  Display* d = display.get();
  const ::Window root = DefaultRootWindow(d);
  const int screen = DefaultScreen(d);
  std::unique_ptr<StandInDesktop> desktop(new StandInDesktop);
  desktop->connection_ = std::make_unique<Connection>();
  auto& c = *desktop->connection_;

  auto atom = [d](const char* name) { return XInternAtom(d, name, False); };
  // Never mapped; it exists only so that its id can be published.
  c.check = XCreateSimpleWindow(d, root, -10, -10, 1, 1, 0, 0, 0);
  const long check_id = long(c.check);
  // The property goes on the root and on the window itself, both naming that window, which is how
  // clients confirm that the root's value is current.
  for (::Window w : {root, c.check})
    XChangeProperty(d, w, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&check_id), 1);
  const char name[] = "stand-in";
  XChangeProperty(d, c.check, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(name), sizeof name - 1);
  const long supported[] = {long(atom("_NET_WORKAREA")), long(atom("_NET_SUPPORTING_WM_CHECK"))};
  XChangeProperty(d, root, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(supported), 2);
  const long one = 1, zero = 0;
  XChangeProperty(d, root, atom("_NET_NUMBER_OF_DESKTOPS"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&one), 1);
  XChangeProperty(d, root, atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&zero), 1);
  const auto& w = options.work_area;
  // Xlib wants 32-bit property items as an array of long, also where long has 64 bits. The
  // property holds four numbers per desktop, and only one desktop is announced.
  const long area[] = {w.x, w.y, w.width, w.height};
  XChangeProperty(d, root, atom("_NET_WORKAREA"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(area), 4);

  c.plain = XCreateSimpleWindow(d, root, 0, 0, unsigned(DisplayWidth(d, screen)), unsigned(DisplayHeight(d, screen)), 0,
                                0, options.colour);
  XStoreName(d, c.plain, options.title.c_str());
  XSelectInput(d, c.plain, ButtonPressMask | ExposureMask);
  XMapWindow(d, c.plain);
  // Put at the bottom so that windows already on the screen stay visible above it.
  XLowerWindow(d, c.plain);
  XSync(d, False);
  // The focus can only go to a viewable window; a window manager maps it once it has framed it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  XEvent event;
  while (!XCheckWindowEvent(d, c.plain, ExposureMask, &event)) {
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XSetInputFocus(d, c.plain, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  // Handed over last: until then the local variable owns the connection, so an early return closes
  // it.
  c.display = std::move(display);
  return desktop;
}

// Defined here, where Connection is a complete type. Destroying it closes the connection, and the
// server then removes both windows.
StandInDesktop::~StandInDesktop() = default;

void StandInDesktop::set_work_area(const ShapeRect& w) {
  Display* d = connection_->display.get();
  const long area[] = {w.x, w.y, w.width, w.height};
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(area), 4);
  // Ensures the new area is in place before the caller goes on.
  XSync(d, False);
}

// Returns the total since the start, not since the last call: after two clicks it gives 2, and
// after one more, 3.
int StandInDesktop::button_presses() {
  Display* d = connection_->display.get();
  // Brings events that have already happened into the local queue. False keeps the queue; True
  // would throw the presses away.
  XSync(d, False);
  XEvent event;
  // Expose events are taken out as well but not counted, so they don't pile up in the queue.
  while (XCheckWindowEvent(d, connection_->plain, ButtonPressMask | ExposureMask, &event))
    if (event.type == ButtonPress) ++presses_;
  return presses_;
}

bool window_viewable_id(const std::string& display_name, std::uint64_t id) {
  auto display = open_display(display_name);
  if (!display || id == 0) return false;
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display.get(), static_cast<::Window>(id), &attributes)) return false;
  return attributes.map_state == IsViewable;
}

bool move_pointer(const std::string& display_name, int x, int y, bool click) {
  auto display = open_display(display_name);
  if (!display) return false;
  // -1 means the screen the pointer is on now. The motion goes first, so the click lands at the
  // new position.
  XTestFakeMotionEvent(display.get(), -1, x, y, CurrentTime);
  if (click) {
    XTestFakeButtonEvent(display.get(), 1, True, CurrentTime);
    XTestFakeButtonEvent(display.get(), 1, False, CurrentTime);
  }
  XSync(display.get(), False);
  return true;
}

// Follows the pointer down from the root, one child at a time. It is true also when the pointer is
// in a window inside the given one, and false when another window covers it at that point.
bool pointer_in_window(const std::string& display_name, std::uint64_t id) {
  auto display = open_display(display_name);
  if (!display || id == 0) return false;
  ::Window at = DefaultRootWindow(display.get());
  for (;;) {
    ::Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned mask = 0;
    // No child means the deepest window under the pointer was reached without meeting the id.
    if (!XQueryPointer(display.get(), at, &root, &child, &root_x, &root_y, &x, &y, &mask) || child == 0) return false;
    if (child == static_cast<::Window>(id)) return true;
    at = child;
  }
}

// Sends one half of a click, so a test can hold the button while it moves the pointer; a press
// needs a second call to release it.
bool press_pointer(const std::string& display_name, bool down) {
  auto display = open_display(display_name);
  if (!display) return false;
  XTestFakeButtonEvent(display.get(), 1, down ? True : False, CurrentTime);
  XSync(display.get(), False);
  return true;
}

// Sends the same message a window manager sends for its close button, so the program can run its
// own closing steps. True means that the message was sent, not that the window has closed.
bool request_window_close(const std::string& display_name, const std::string& title) {
  auto display = open_display(display_name);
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
  // With an empty event mask the event goes to the client that created the window, whatever events
  // it has selected.
  const bool sent = XSendEvent(display.get(), window, False, NoEventMask, &event) != 0;
  XSync(display.get(), False);
  return sent;
}

bool type_into_window(const std::string& display_name, const std::string& title, std::string_view text) {
  auto display = open_display(display_name);
  if (!display) return false;
  Display* d = display.get();
  const ::Window window = find_titled(d, DefaultRootWindow(d), title, true);
  int event = 0, error = 0, major = 0, minor = 0;
  // Only a viewable window is accepted, because the focus can't be set on any other.
  if (!window || !XTestQueryExtension(d, &event, &error, &major, &minor)) return false;
  XSetInputFocus(d, window, RevertToParent, CurrentTime);
  XSync(d, False);
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  for (const char c : text) {
    // For Latin-1 characters the keysym equals the character code, so a byte can be used directly.
    // The cast through unsigned char keeps bytes from 0x80 up from turning negative.
    const KeySym symbol = c == '\t'   ? XK_Tab
                          : c == '\n' ? XK_Return
                                      : static_cast<KeySym>(static_cast<unsigned char>(c));
    const KeyCode code = XKeysymToKeycode(d, symbol);
    // No key produces this character. The characters before it have already been typed.
    if (code == 0) return false;
    // Compares with the key's unshifted symbol: where a key gives 'a' by itself and 'A' with
    // Shift, 'a' is typed plain and 'A' with Shift held.
    const bool shifted = XkbKeycodeToKeysym(d, code, 0, 0) != symbol;
    if (shifted) XTestFakeKeyEvent(d, shift, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
    XSync(d, False);
  }
  return true;
}

// Sends key events from a real keyboard device instead of the XTEST keyboard that
// XTestFakeKeyEvent drives, so programs that tell devices apart see them as coming from that
// device. The connection is not opened with open_display, so its errors are not ignored.
bool keyboard_device_keys(const std::string& display, const std::vector<std::pair<unsigned, bool>>& keys) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  int major = 2, minor = 2, count = 0;
  XDevice* device = nullptr;
  // The version has to be announced before other XInput 2 requests are made.
  if (XIQueryVersion(d, &major, &minor) == Success) {
    const Atom xtest = XInternAtom(d, "XTEST Device", False);
    XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &count);
    for (int i = 0; i < count && !device; ++i) {
      // A keyboard under a grab of its own is floating while the grab lasts.
      bool keys = false;
      // This local flag hides the parameter of the same name inside the loop; it says whether the
      // device has any keys.
      for (int c = 0; c < info[i].num_classes; ++c) keys = keys || info[i].classes[c]->type == XIKeyClass;
      if ((info[i].use != XISlaveKeyboard && info[i].use != XIFloatingSlave) || !keys) continue;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      XIGetProperty(d, info[i].deviceid, xtest, 0, 1, False, AnyPropertyType, &type, &format, &items, &after, &data);
      // The server marks its own XTEST devices with this property set to 1. A device without the
      // property returns no items and is accepted.
      const bool is_xtest = data && items == 1 && data[0] != 0;
      if (data) XFree(data);
      // Opened through the older XInput interface, because XTestFakeDeviceKeyEvent takes an
      // XDevice. If opening fails, the loop tries the next device.
      if (!is_xtest) device = XOpenDevice(d, static_cast<XID>(info[i].deviceid));
    }
    if (info) XIFreeDeviceInfo(info);
  }
  // Without a device nothing is sent and the result is false. The chain below stops at the first
  // failed key, but the keys before it have gone out.
  bool sent = device != nullptr;
  for (auto [keycode, down] : keys)
    sent = sent && keycode != 0 && XTestFakeDeviceKeyEvent(d, device, keycode, down ? True : False, nullptr, 0, 0);
  // The events must reach the server before the device and the connection are closed.
  XSync(d, False);
  if (device) XCloseDevice(d, device);
  XCloseDisplay(d);
  return sent;
}

}  // namespace parlino::test
