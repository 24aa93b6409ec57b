#include "shell/gtk/gtk_shell.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/shape.h>
#include <webkit2/webkit2.h>

#include "assets/asset_table.h"
#include "core/json.h"
#include "core/log.h"
#include "core/uuid.h"
#include "platform/paths.h"
#include "shell/asset_protocol.h"
#include "shell/downloads.h"
#include "shell/job_queue.h"

namespace parlino::shell {
namespace {

// Whether the X server's input focus is the window `top` or one inside it (GDK focuses a child
// of its toplevels).
bool server_focus_within(GdkDisplay* display, ::Window top) {
  Display* d = GDK_DISPLAY_XDISPLAY(display);
  gdk_x11_display_error_trap_push(display);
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
  gdk_x11_display_error_trap_pop_ignored(display);
  return within;
}

constexpr const char* kMessageHandler = "parlino";
constexpr const char* kListenHandler = "parlino-listen";

// The page side of the bridge, injected first into every page of the asset origin:
// invoke(command, args) -> Promise (a binary answer is fetched raw from /__binary/<token> and
// arrives as an ArrayBuffer), listen(event, handler, {target}) -> Promise<unlisten>, the
// current window and the platform. A listener with a target hears the events sent to every page
// and those addressed to its window, never those addressed to another.
constexpr std::string_view kBridgeScript = R"js((() => {
  if (location.protocol !== "parlino-app:" || window.__PARLINO__) return;
  const port = window.webkit.messageHandlers.parlino;
  const label = __LABEL__;
  const listeners = new Map();
  let nextId = 1;
  const invoke = (command, args = {}) =>
    port.postMessage(JSON.stringify({ command, args })).then((text) => {
      const answer = JSON.parse(text);
      if (answer.ok && typeof answer.binary === "string")
        return fetch(`/__binary/${answer.binary}`).then((r) => {
          if (!r.ok) throw new Error("the binary answer is no longer available");
          return r.arrayBuffer();
        });
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  // The native side is told which events the page listens to whenever that set changes.
  const listening = window.webkit.messageHandlers["parlino-listen"];
  let heard = "[]";
  const tellListening = () => {
    const text = JSON.stringify([...new Set([...listeners.values()].map((l) => l.event))].sort());
    if (text === heard) return;
    heard = text;
    listening.postMessage(text);
  };
  const listen = (event, handler, options = {}) => {
    const id = nextId++;
    const target = options && options.target ? (typeof options.target === "string" ? options.target : options.target.label) : null;
    listeners.set(id, { event, handler, target });
    tellListening();
    return Promise.resolve(() => {
      listeners.delete(id);
      tellListening();
    });
  };
  const dispatch = (event, payload, addressedTo = null) => {
    for (const l of [...listeners.values()]) {
      if (l.event !== event) continue;
      if (l.target !== null && addressedTo !== null && l.target !== addressedTo) continue;
      try { l.handler({ event, payload }); } catch (error) { console.error(error); }
    }
  };
  const currentWindow = Object.freeze({
    label,
    minimize: () => invoke("plugin:window|minimize"),
    toggleMaximize: () => invoke("plugin:window|toggle_maximize"),
    close: () => invoke("plugin:window|close"),
    isMaximized: () => invoke("plugin:window|is_maximized"),
  });
  Object.defineProperty(window, "__PARLINO__", {
    value: Object.freeze({ invoke, listen, currentWindow, platform: "linux" }),
  });
  Object.defineProperty(window, "__PARLINO_DISPATCH__", { value: dispatch });
})();)js";

// Drag regions: a left press on an element marked data-parlino-drag-region (outside its
// controls) moves the window; a double click toggles maximisation.
constexpr std::string_view kDragRegionScript = R"js((() => {
  if (location.protocol !== "parlino-app:" || !window.__PARLINO__) return;
  const interactive = "button, a, input, select, textarea, summary, [role=button], [contenteditable]";
  const region = (e) => {
    const el = e.target instanceof Element ? e.target : null;
    if (!el || el.closest(interactive)) return null;
    return el.closest("[data-parlino-drag-region]");
  };
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || e.detail > 1 || !region(e)) return;
    window.__PARLINO__.invoke("plugin:window|start_dragging").catch(() => {});
  });
  document.addEventListener("dblclick", (e) => {
    if (e.button !== 0 || !region(e)) return;
    window.__PARLINO__.invoke("plugin:window|internal_toggle_maximize").catch(() => {});
  });
})();)js";

// Whether the main context waits in its poll for events (with a time limit other than none): a job
// posted now runs at once. Set around the poll itself, so that a loop that waits costs nothing to ask.
std::atomic<bool> g_loop_waiting{false};

gint waiting_poll(GPollFD* fds, guint count, gint timeout) {
  if (timeout == 0) return g_poll(fds, count, 0);
  g_loop_waiting.store(true, std::memory_order_release);
  const gint ready = g_poll(fds, count, timeout);
  g_loop_waiting.store(false, std::memory_order_release);
  return ready;
}

// Page messages are small commands; anything near this size is not one.
constexpr std::size_t kMaxPageMessageBytes = 16 * 1024 * 1024;

struct PageMessage {
  std::string command;
  Json args;
};

// A page's {"command", "args"} text, through the bounded reader: a message nested too deep or too
// large is refused before any value is built from it.
Result<PageMessage> read_page_message(JSCValue* message) {
  if (!jsc_value_is_string(message)) return fail("the message is not text");
  gchar* raw = jsc_value_to_string(message);
  const std::string text(raw ? raw : "");
  g_free(raw);
  if (text.size() > kMaxPageMessageBytes)
    return fail(fmt::format("the message is larger than {} bytes", kMaxPageMessageBytes));
  Json parsed = PARLINO_TRY(parse_ordered_json(text));
  auto command = string_member(parsed, "command");
  if (!command || command->empty()) return fail("the message names no command");
  PageMessage out{std::move(*command), Json::object()};
  if (auto it = parsed.find("args"); it != parsed.end()) out.args = std::move(*it);
  return out;
}

std::string answer_text(bool ok, const Json& value) {
  return Json{{"ok", ok}, {"value", value}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The reply to one page message. WebKit's reply and the script context it answers in are
// referenced once, from the signal until the answer has been given; the answer and the release
// happen on the main thread only (a holder dropped elsewhere hands its release to the main loop).
class HeldReply {
 public:
  HeldReply(WebKitScriptMessageReply* reply, JSCContext* context, std::thread::id main_thread)
      : pending_(new Pending{webkit_script_message_reply_ref(reply), static_cast<JSCContext*>(g_object_ref(context)), {}}),
        main_thread_(main_thread) {}
  HeldReply(HeldReply&& o) noexcept : pending_(std::exchange(o.pending_, nullptr)), main_thread_(o.main_thread_) {}
  HeldReply& operator=(HeldReply&&) = delete;
  ~HeldReply() {
    if (!pending_) return;
    if (on_main_thread()) release(pending_);
    else g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, pending_, release);
  }

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  void set_answer(std::string text) { pending_->answer = std::move(text); }
  // Main thread: returns the answer to the page and releases the reply.
  void send() {
    Pending* p = std::exchange(pending_, nullptr);
    JSCValue* value = jsc_value_new_string(p->context, p->answer.c_str());
    webkit_script_message_reply_return_value(p->reply, value);
    g_object_unref(value);
    release(p);
  }

 private:
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string answer;
  };
  static void release(gpointer data) {
    auto* p = static_cast<Pending*>(data);
    webkit_script_message_reply_unref(p->reply);
    g_object_unref(p->context);
    delete p;
  }
  Pending* pending_;
  std::thread::id main_thread_;
};

class GtkWindowBackend;

constexpr const char* kOutlineHandler = "parlino-outline";

// Transparent windows: the page reports the outline of what it draws, the shown elements marked
// data-parlino-outline (their border boxes, cut by an inset() clip-path, with the top-left corner's
// radius; those marked "input" are not drawn, they only take the mouse), and the background of the
// first drawn one, whenever they may have changed: sizes, classes, styles, children, and every
// frame while a transition or an animation moves one of them.
constexpr std::string_view kOutlineScript = R"js((() => {
  if (location.protocol !== "parlino-app:") return;
  const port = window.webkit.messageHandlers["parlino-outline"];
  if (!port) return;
  let sent = "", posting = null, queued = false;
  // Sent once the frame that shows it has been rendered: at the start of the next frame (for a
  // change measured between frames, the one after), or a moment later where no frame comes.
  const post = (text, inFrame) => {
    const first = posting === null;
    posting = text;
    if (!first) return;
    let frames = inFrame ? 1 : 2, frame = 0, timer = 0;
    const send = () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      port.postMessage(posting);
      posting = null;
    };
    const next = () => {
      if (--frames === 0) send();
      else frame = requestAnimationFrame(next);
    };
    frame = requestAnimationFrame(next);
    timer = setTimeout(send, 100);
  };
  // How an animation running on the element moves its opacity: up (1), down (-1) or not at all (0).
  const fade = (e) => {
    for (const a of e.getAnimations()) {
      const frames = a.playState === "running" && a.effect ? a.effect.getKeyframes().filter((k) => "opacity" in k) : [];
      if (frames.length > 1) return Number(frames[frames.length - 1].opacity) > Number(frames[0].opacity) ? 1 : -1;
    }
    return 0;
  };
  // Without a compositor a part of a window cannot be translucent: an element fading in is shown
  // at once (on the outline's background), one fading out is left out from the fade's start.
  const shown = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (s.display === "none" || s.visibility === "hidden") return false;
      const opacity = Number(s.opacity), moving = opacity < 1 ? fade(e) : 0;
      if (moving < 0 || (opacity < 0.05 && moving === 0)) return false;
    }
    return true;
  };
  // The border box `r` cut by the element's clip-path when that is an inset(), with the inset's
  // corner radius; as it is with any other.
  const clipped = (r, s) => {
    const radius = parseFloat(s.borderTopLeftRadius) || 0;
    const m = /^inset\(([^)]*)\)$/.exec(s.clipPath || "");
    if (!m) return [r.x, r.y, r.width, r.height, radius];
    const [edges, round] = m[1].split(" round ");
    const v = edges.trim().split(/\s+/).map(parseFloat);
    if (v.some((n) => !Number.isFinite(n))) return [r.x, r.y, r.width, r.height, radius];
    const [top, right = top, bottom = top, left = right] = v;
    return [r.x + left, r.y + top, r.width - left - right, r.height - top - bottom, round ? parseFloat(round) || 0 : 0];
  };
  const colour = (css) => {
    const m = css.match(/[\d.]+/g);
    return m && m.length >= 3 && (m.length < 4 || Number(m[3]) > 0) ? m.slice(0, 3).map((v) => Math.round(Number(v))) : null;
  };
  // WebKit may keep a finished transition on its element until its next frame and report the
  // transition's start value meanwhile: such ones are let go, so that the element reads as it is.
  const settle = (marked) => {
    const seen = new Set();
    for (const el of marked)
      for (let e = el; e && !seen.has(e); e = e.parentElement) {
        seen.add(e);
        for (const a of e.getAnimations())
          if (a instanceof CSSTransition && a.playState === "finished") a.cancel();
      }
  };
  const measure = (inFrame) => {
    const marked = [...document.querySelectorAll("[data-parlino-outline]")];
    settle(marked);
    const shapes = [];
    let background = null;
    for (const el of marked) {
      if (!shown(el)) continue;
      const s = getComputedStyle(el);
      const [x, y, width, height, radius] = clipped(el.getBoundingClientRect(), s);
      if (width < 1 || height < 1) continue;
      const drawn = el.dataset.parlinoOutline !== "input";
      shapes.push([x, y, width, height, radius, drawn ? 1 : 0]);
      if (drawn) background = background || colour(s.backgroundColor);
    }
    const text = JSON.stringify({ shapes, background: background || [0, 0, 0] });
    if (text !== sent) {
      sent = text;
      post(text, inFrame);
    }
    const moving = document.getAnimations().some((a) => {
      const t = a.effect && a.effect.target;
      return t instanceof Element && marked.some((el) => t.contains(el));
    });
    if (moving && !document.hidden) schedule();
  };
  // The next frame, or a moment later where no frame comes (WebKit may draw none after a change
  // made in the last one); once, however often it is asked for meanwhile.
  const schedule = () => {
    if (queued) return;
    queued = true;
    let frame = 0, timer = 0;
    const run = (inFrame) => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      queued = false;
      measure(inFrame);
    };
    frame = requestAnimationFrame(() => run(true));
    timer = setTimeout(() => run(false), 40);
  };
  const sizes = new ResizeObserver(schedule);
  const watch = () => {
    sizes.disconnect();
    for (const el of document.querySelectorAll("[data-parlino-outline]")) sizes.observe(el);
    schedule();
  };
  // An attribute that kept its value changes nothing; nor does one of an element inside a marked
  // one that holds none itself (the sizes observer sees what it does to its marked ancestor).
  const MARKED = "[data-parlino-outline]";
  const matters = (m) =>
    m.type !== "attributes" || (m.target.getAttribute(m.attributeName) !== m.oldValue &&
      (m.target.matches(MARKED) || !m.target.parentElement?.closest(MARKED) || !!m.target.querySelector(MARKED)));
  const start = () => {
    new MutationObserver((list) => {
      if (list.some(matters)) watch();
    }).observe(document.documentElement, {
      subtree: true, childList: true, attributes: true, attributeOldValue: true,
      attributeFilter: ["class", "hidden", "style", "data-parlino-outline"],
    });
    for (const e of ["transitionrun", "transitionend", "transitioncancel", "animationstart", "animationend"])
      document.addEventListener(e, schedule, true);
    window.addEventListener("resize", schedule);
    document.addEventListener("visibilitychange", schedule);
    watch();
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();)js";

// One rounded rectangle of an outline, in points: drawn, or only taking the mouse.
struct OutlineShape {
  double x = 0, y = 0, width = 0, height = 0, radius = 0;
  bool drawn = true;
};

struct Outline {
  std::vector<OutlineShape> shapes;
  Rgba background{0, 0, 0, 255};
};

constexpr std::size_t kMaxOutlineShapes = 64;
// The longest a new outline waits for the view to draw it; the first after a map.
constexpr guint kOutlineDrawWait = 50;        // ms
constexpr guint kFirstOutlineDrawWait = 1000;  // ms
// How often, and how many times after a map, a window looks for a compositor's redirection of it.
constexpr guint kCompositorLookInterval = 50;  // ms
constexpr int kCompositorLooks = 100;

Result<Outline> read_outline(JSCValue* message) {
  if (!jsc_value_is_string(message)) return fail("the outline is not text");
  gchar* raw = jsc_value_to_string(message);
  const std::string text(raw ? raw : "");
  g_free(raw);
  Json parsed = PARLINO_TRY(parse_ordered_json(text));
  Outline out;
  try {
    const auto& shapes = parsed.at("shapes");
    if (shapes.size() > kMaxOutlineShapes) return fail(fmt::format("more than {} outline shapes", kMaxOutlineShapes));
    for (const auto& s : shapes) {
      OutlineShape shape{s.at(0).get<double>(), s.at(1).get<double>(), s.at(2).get<double>(), s.at(3).get<double>(),
                         s.at(4).get<double>(), s.at(5).get<int>() != 0};
      if (!std::isfinite(shape.x + shape.y + shape.width + shape.height + shape.radius))
        return fail("an outline shape is not finite");
      out.shapes.push_back(shape);
    }
    const auto& b = parsed.at("background");
    auto channel = [&](int i) { return std::uint8_t(std::clamp(b.at(i).get<int>(), 0, 255)); };
    out.background = Rgba{channel(0), channel(1), channel(2), 255};
  } catch (const Json::exception& e) {
    return fail(fmt::format("unreadable outline: {}", e.what()));
  }
  return out;
}

// The outline (its drawn shapes only, with `drawn_only`) in device pixels as X rectangles: a
// rounded corner is a run of one-pixel rows, each as wide as the corner's circle is at the row's
// middle.
std::vector<XRectangle> outline_rectangles(const Outline& outline, int scale, bool drawn_only) {
  std::vector<XRectangle> out;
  auto push = [&](long x0, long y0, long x1, long y1) {
    x0 = std::clamp(x0, 0L, 32767L), x1 = std::clamp(x1, 0L, 32767L);
    y0 = std::clamp(y0, 0L, 32767L), y1 = std::clamp(y1, 0L, 32767L);
    if (x1 > x0 && y1 > y0)
      out.push_back(XRectangle{short(x0), short(y0), static_cast<unsigned short>(x1 - x0),
                               static_cast<unsigned short>(y1 - y0)});
  };
  for (const auto& s : outline.shapes) {
    if (drawn_only && !s.drawn) continue;
    const long x0 = std::lround(std::floor(s.x * scale)), y0 = std::lround(std::floor(s.y * scale));
    const long x1 = std::lround(std::ceil((s.x + s.width) * scale)), y1 = std::lround(std::ceil((s.y + s.height) * scale));
    if (x1 <= x0 || y1 <= y0) continue;
    const double r = std::clamp(s.radius * scale, 0.0, double(std::min(x1 - x0, y1 - y0)) / 2.0);
    const long rows = std::lround(std::floor(r));
    for (long i = 0; i < rows; ++i) {
      const double dy = r - (double(i) + 0.5);
      const long inset = std::lround(r - std::sqrt(std::max(0.0, r * r - dy * dy)));
      push(x0 + inset, y0 + i, x1 - inset, y0 + i + 1);
      push(x0 + inset, y1 - i - 1, x1 - inset, y1 - i);
    }
    push(x0, y0 + rows, x1, y1 - rows);
  }
  return out;
}

// Sets the X shape `kind` (ShapeBounding: where the window is drawn; ShapeInput: where it takes the
// mouse) to `rects`, or clears it with none; false while the window has no X window yet. Xext's
// calls on the toplevel, not GDK's: a toplevel shaped through GDK no longer shows the web view's
// accelerated frames, which leaves it black.
// With `op` ShapeIntersect, the shape keeps only what it shares with `rects`.
bool set_x_shape(GtkWidget* window, int kind, const std::optional<std::vector<XRectangle>>& rects, int op = ShapeSet) {
  GdkWindow* native = gtk_widget_get_window(window);
  if (!native || !GDK_IS_X11_WINDOW(native)) return false;
  Display* display = GDK_WINDOW_XDISPLAY(native);
  const ::Window id = GDK_WINDOW_XID(native);
  if (!rects) XShapeCombineMask(display, id, kind, 0, 0, 0, ShapeSet);
  else XShapeCombineRectangles(display, id, kind, 0, 0, const_cast<XRectangle*>(rects->data()), int(rects->size()),
                               op, Unsorted);
  XFlush(display);  // GDK flushes its own requests only, and a shape may change with nothing else to send
  return true;
}

// Whether a compositor takes the pixels of the windows on `window`'s screen rather than the X server
// showing them as they are: a mapped 1x1 window of the root's own visual, off the screen, is
// redirected, which only then has a pixmap of its own to name. The window itself cannot tell: the
// server redirects a window whose depth differs from its parent's (a translucent window's frame)
// on its own and shows it unblended, its clear pixels black, while the compositor's selection may
// be held by one that composites nothing. False while the window is not viewable.
bool redirected(GtkWidget* window) {
  GdkWindow* native = gtk_widget_get_window(window);
  if (!native || !GDK_IS_X11_WINDOW(native) || !gdk_window_is_viewable(native)) return false;
  Display* display = GDK_WINDOW_XDISPLAY(native);
  GdkDisplay* gdk_display = gdk_window_get_display(native);
  GdkScreen* screen = gtk_widget_get_screen(window);
  constexpr const char* kProbe = "parlino-compositor-probe";  // kept on the screen, as long as it lives
  auto probe = ::Window(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(screen), kProbe)));
  gdk_x11_display_error_trap_push(gdk_display);
  if (!probe) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    probe = XCreateWindow(display, GDK_WINDOW_XID(gdk_screen_get_root_window(screen)), -10, -10, 1, 1, 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XMapWindow(display, probe);
    g_object_set_data(G_OBJECT(screen), kProbe, GSIZE_TO_POINTER(probe));
  }
  const Pixmap pixmap = XCompositeNameWindowPixmap(display, probe);
  const bool named = gdk_x11_display_error_trap_pop(gdk_display) == 0;
  if (named && pixmap) XFreePixmap(display, pixmap);
  return named && pixmap;
}

// What the X server fills a part of the window with that it shows before the window has drawn
// there (a shape taking more in, an exposure): `colour` opaque, or, with none, clear.
void set_x_background(GtkWidget* window, std::optional<Rgba> colour) {
  GdkWindow* native = gtk_widget_get_window(window);
  if (!native || !GDK_IS_X11_WINDOW(native)) return;
  const unsigned long pixel =
      colour ? 0xff000000ul | (unsigned long)colour->r << 16 | (unsigned long)colour->g << 8 | colour->b : 0ul;
  XSetWindowBackground(GDK_WINDOW_XDISPLAY(native), GDK_WINDOW_XID(native), pixel);
}

// The work areas of the monitors of the default display. GDK reads one from the root window's
// properties at every call (X round trips), and the capsule and the dock ask for them with every
// frame: each is kept until a property of the root window changes (as the window manager's new
// work area does), a monitor comes or goes, or its geometry changes. Main thread.
class WorkAreas {
 public:
  GdkRectangle of(GdkMonitor* monitor) {
    GdkRectangle frame{}, work{};
    gdk_monitor_get_geometry(monitor, &frame);
    if (!watch(gdk_monitor_get_display(monitor))) {
      gdk_monitor_get_workarea(monitor, &work);
      return work;
    }
    auto it = known_.find(monitor);
    if (it == known_.end() || !gdk_rectangle_equal(&it->second.first, &frame)) {
      gdk_monitor_get_workarea(monitor, &work);
      it = known_.insert_or_assign(monitor, std::pair{frame, work}).first;
    }
    return it->second.second;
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

GdkRectangle work_area(GdkMonitor* monitor) {
  static WorkAreas areas;  // lives as long as the display it watches
  return areas.of(monitor);
}

// A monitor in physical pixels: GDK's logical geometry times the monitor's scale.
Monitor physical_monitor(GdkMonitor* monitor) {
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle frame{};
  gdk_monitor_get_geometry(monitor, &frame);
  const GdkRectangle work = work_area(monitor);
  auto px = [scale](const GdkRectangle& r) { return Rect{r.x * scale, r.y * scale, r.width * scale, r.height * scale}; };
  return Monitor{px(frame), px(work), double(scale)};
}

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
    if (opcode_ < 0) {
      int event = 0, error = 0;
      if (!XQueryExtension(d, "XInputExtension", &opcode_, &event, &error)) opcode_ = -1;
      if (opcode_ < 0) return false;
      gdk_window_add_filter(nullptr, on_event, this);
    }
    unsigned char bits[XIMaskLen(XI_RawButtonPress)] = {};
    if (on) XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask{XIAllMasterDevices, on ? int(sizeof bits) : 0, bits};
    gdk_x11_display_error_trap_push(display);
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    return gdk_x11_display_error_trap_pop(display) == 0;
  }
  static GdkFilterReturn on_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<ScreenPresses*>(data);
    const auto& cookie = static_cast<XEvent*>(xevent)->xcookie;
    if (cookie.type != GenericEvent || cookie.extension != self->opcode_ || cookie.evtype != XI_RawButtonPress ||
        !cookie.data || self->watchers_.empty())
      return GDK_FILTER_CONTINUE;
    const int button = static_cast<const XIRawEvent*>(cookie.data)->detail;
    if (button >= 4 && button <= 7) return GDK_FILTER_CONTINUE;  // wheel turns
    std::vector<Watcher> now;  // a watcher may stop watching
    for (const auto& [key, watcher] : self->watchers_) now.push_back(watcher);
    for (auto& watcher : now) watcher();
    return GDK_FILTER_CONTINUE;
  }

  int opcode_ = -1;
  std::map<const void*, Watcher> watchers_;
};

ScreenPresses& screen_presses() {
  static ScreenPresses presses;  // lives as long as the display it watches
  return presses;
}

// Whether the window takes the keyboard focus when clicked and when mapped.
void set_focus_hints(GtkWindow* window, bool focusable) {
  gtk_window_set_accept_focus(window, focusable);
  gtk_window_set_focus_on_map(window, focusable);
}

Result<GdkDisplay*> main_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("no display is open");
  return display;
}

}  // namespace

// Binary answers waiting for the page's fetch, by random token; each is served once. At most
// kMaxBinaryAnswers wait: a page that never fetches cannot hold more.
class BinaryAnswers {
 public:
  static constexpr std::size_t kMaxBinaryAnswers = 4;
  std::string stash(Bytes bytes) {
    std::string token = Uuid::new_v4().to_string();
    std::lock_guard lock(mutex_);
    if (waiting_.size() == kMaxBinaryAnswers) waiting_.erase(waiting_.begin());
    waiting_.emplace_back(token, std::move(bytes));
    return token;
  }
  std::optional<Bytes> take(std::string_view token) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.first == token; });
    if (it == waiting_.end()) return std::nullopt;
    Bytes out = std::move(it->second);
    waiting_.erase(it);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Bytes>> waiting_;  // oldest first
};

struct GtkShell::State : AppBackend, std::enable_shared_from_this<GtkShell::State> {
  ShellConfig config;
  BinaryAnswers binary_answers;
  // Decoded asset bodies by path, the larger ones apart (main thread): the pages of every window share
  // their modules.
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> decoded_assets;
  Handlers handlers;
  std::thread::id main_thread = std::this_thread::get_id();
  WebKitWebContext* web_context = nullptr;
  GMainLoop* loop = nullptr;
  std::vector<guint> signal_sources;
  GDBusConnection* system_bus = nullptr;
  guint sleep_subscription = 0;

  JobQueue jobs{[this] { schedule_drain(); }};
  mutable std::mutex mutex;  // guards the members below
  std::optional<int> exit_code;
  bool termination_pending = false;
  std::map<std::string, std::shared_ptr<GtkWindowBackend>, std::less<>> windows_by_label;

  ~State() override;

  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread; }
  bool post(Job job) override { return jobs.post(std::move(job), is_main_thread()); }
  // Drains the job queue from the GLib main loop once it is idle.
  void schedule_drain();
  std::optional<Window> window(std::string_view label) const override;
  std::vector<Window> windows() const override;
  Result<Window> create_window(WindowOptions options) override;
  Result<void> emit(std::string_view event, const Json& payload, std::optional<std::string> target) override;
  void exit(int code) override;
  void reply_termination(bool terminate) override;
  bool waiting_for_events() const override { return g_loop_waiting.load(std::memory_order_acquire); }
  bool request_termination() override {
    return jobs.post([self = shared_from_this()] {
      self->termination_requested(TerminationCause::Request);
    }, false);
  }
  // Main thread.
  Result<std::vector<Monitor>> monitors() const override {
    auto* display = PARLINO_TRY(main_display());
    std::vector<Monitor> out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      out.push_back(physical_monitor(gdk_display_get_monitor(display, i)));
    return out;
  }
  Result<std::optional<Monitor>> primary_monitor() const override {
    auto* display = PARLINO_TRY(main_display());
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (!primary) return std::optional<Monitor>();
    return std::optional<Monitor>(physical_monitor(primary));
  }
  Result<std::optional<Monitor>> monitor_from_point(Position p) const override {
    for (const auto& m : PARLINO_TRY(monitors()))
      if (p.x >= m.frame.x && p.x < m.frame.x + m.frame.width && p.y >= m.frame.y && p.y < m.frame.y + m.frame.height)
        return std::optional<Monitor>(m);
    return std::optional<Monitor>();
  }
  Result<Position> cursor_position() const override {
    auto* display = PARLINO_TRY(main_display());
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("the display has no pointer");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    const int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
    return Position{x * scale, y * scale};
  }

  void termination_requested(TerminationCause cause);
  void remove_window(const std::string& label);
  std::shared_ptr<GtkWindowBackend> backend(std::string_view label) const;
  // A live window's web view (the main window's when it has one), whose process a new view shares;
  // null when no window has a view yet. Main thread.
  WebKitWebView* process_view() const;
  // Gives every window whose web process ended a new view, from an idle callback. Main thread.
  void schedule_view_replacement();
  bool view_replacement_scheduled = false;
};

namespace {

class GtkWindowBackend final : public WindowBackend, public std::enable_shared_from_this<GtkWindowBackend> {
 public:
  GtkWindowBackend(std::weak_ptr<GtkShell::State> shell, WindowOptions options)
      : shell_(std::move(shell)), options_(std::move(options)) {}

  void build(GtkShell::State& shell);
  // Whether the window's page lost its web process and waits for a new view.
  bool process_lost() const { return process_lost_; }
  // A new view in place of the one whose process ended, loading the same page.
  void replace_view(GtkShell::State& shell);
  void attach_view(GtkShell::State& shell);
  // A new view in place of a live one whose painting no longer suits the screen, loading the same page.
  void renew_view(GtkShell::State& shell);

  const std::string& label() const override { return options_.label; }
  std::string url() const override {
    std::lock_guard lock(url_mutex_);
    return url_;
  }
  std::optional<bool> page_listens(std::string_view event) const override {
    std::lock_guard lock(url_mutex_);
    return listened_.contains(event);
  }
  Result<void> show() override {
    PARLINO_TRY(alive());
    shown_ = true;
    gtk_widget_show_all(window_);
    return {};
  }
  Result<void> hide() override {
    shown_ = false;
    if (lost_) return {};  // made again, hidden, when it next shows
    PARLINO_TRY(live());
    gtk_widget_hide(window_);
    renew_view_while_hidden();
    return {};
  }
  Result<void> focus() override {
    PARLINO_TRY(live());
    if (!options_.focusable) return {};  // such a window never takes the keyboard focus
    gtk_window_present(GTK_WINDOW(window_));
    // The request leaves now, so that a window another program maps after this call is activated
    // after this one.
    gdk_display_flush(gtk_widget_get_display(window_));
    return {};
  }
  Result<void> minimize() override {
    PARLINO_TRY(live());
    gtk_window_iconify(GTK_WINDOW(window_));
    return {};
  }
  Result<void> unminimize() override {
    PARLINO_TRY(live());
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }
  Result<void> toggle_maximize() override {
    PARLINO_TRY(live());
    if (gtk_window_is_maximized(GTK_WINDOW(window_))) gtk_window_unmaximize(GTK_WINDOW(window_));
    else gtk_window_maximize(GTK_WINDOW(window_));
    return {};
  }
  Result<bool> is_maximized() const override {
    PARLINO_TRY(live());
    return bool(gtk_window_is_maximized(GTK_WINDOW(window_)));
  }
  Result<void> start_dragging() override {
    PARLINO_TRY(live());
    if (!last_press_) return fail(fmt::format("window {} has seen no button press to drag with", label()));
    gtk_window_begin_move_drag(GTK_WINDOW(window_), gint(last_press_->button), gint(last_press_->x_root),
                               gint(last_press_->y_root), last_press_->time);
    return {};
  }
  Result<void> set_position(Position p) override {
    PARLINO_TRY(alive());
    options_.position = p;
    gtk_window_move(GTK_WINDOW(window_), p.x, p.y);
    return {};
  }
  Result<std::optional<Rect>> monitor_work_area(MonitorChoice which) const override {
    PARLINO_TRY(live());
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* monitor = nullptr;
    if (which == MonitorChoice::UnderPointer) {
      GdkSeat* seat = gdk_display_get_default_seat(display);
      if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        monitor = gdk_display_get_monitor_at_point(display, x, y);
      }
    } else {
      monitor = gdk_display_get_primary_monitor(display);
      if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    }
    if (!monitor) return std::optional<Rect>();
    const GdkRectangle area = work_area(monitor);
    return std::optional<Rect>(Rect{area.x, area.y, area.width, area.height});
  }
  Result<double> scale_factor() const override {
    PARLINO_TRY(live());
    return double(gtk_widget_get_scale_factor(window_));
  }
  Result<Position> inner_position() const override {
    PARLINO_TRY(live());
    GdkWindow* native = gtk_widget_get_window(window_);
    if (!native) return outer_position();
    int x = 0, y = 0;
    gdk_window_get_origin(native, &x, &y);
    return Position{x * scale(), y * scale()};
  }
  Result<Position> outer_position() const override {
    PARLINO_TRY(live());
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    return Position{x * scale(), y * scale()};
  }
  Result<Size> inner_size() const override {
    PARLINO_TRY(live());
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return Size{w * scale(), h * scale()};
  }
  Result<Size> outer_size() const override {
    PARLINO_TRY(live());
    GdkWindow* native = gtk_widget_get_window(window_);
    if (!native) return inner_size();
    GdkRectangle frame{};
    gdk_window_get_frame_extents(native, &frame);
    return Size{frame.width * scale(), frame.height * scale()};
  }
  Result<std::optional<Monitor>> current_monitor() const override {
    PARLINO_TRY(live());
    GdkWindow* native = gtk_widget_get_window(window_);
    GdkMonitor* monitor = native ? gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), native) : nullptr;
    if (!monitor) return std::optional<Monitor>();
    return std::optional<Monitor>(physical_monitor(monitor));
  }
  Result<void> set_inner_size(Size size) override {
    PARLINO_TRY(alive());
    const int w = std::max(1, size.width / scale()), h = std::max(1, size.height / scale());
    options_.size = Size{w, h};
    gtk_widget_set_size_request(window_, w, h);
    gtk_window_resize(GTK_WINDOW(window_), w, h);
    return {};
  }
  Result<void> set_outer_position(Position p) override {
    PARLINO_TRY(alive());
    options_.position = Position{p.x / scale(), p.y / scale()};
    gtk_window_move(GTK_WINDOW(window_), p.x / scale(), p.y / scale());
    return {};
  }
  Result<bool> is_minimized() const override {
    PARLINO_TRY(live());
    GdkWindow* native = gtk_widget_get_window(window_);
    return native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  Result<void> set_focusable(bool focusable) override {
    PARLINO_TRY(alive());
    options_.focusable = focusable;
    set_focus_hints(GTK_WINDOW(window_), focusable);
    return {};
  }
  Result<void> set_always_on_top(bool on_top) override {
    PARLINO_TRY(alive());
    options_.always_on_top = on_top;
    gtk_window_set_keep_above(GTK_WINDOW(window_), on_top);
    return {};
  }
  // An empty input shape lets every click through to the window below; otherwise a transparent
  // window takes them inside its page's outline, any other one everywhere.
  Result<void> set_ignore_cursor_events(bool ignore) override {
    PARLINO_TRY(alive());
    ignores_cursor_ = ignore;
    apply_input();
    return {};
  }
  // Mapped and raised, never presented: the focus stays where it is.
  Result<void> raise_without_focus() override {
    PARLINO_TRY(alive());
    shown_ = true;
    if (!gtk_widget_get_visible(window_)) gtk_widget_show_all(window_);
    if (GdkWindow* native = gtk_widget_get_window(window_)) gdk_window_raise(native);
    return {};
  }
  Result<void> watch_screen_presses(bool on) override {
    PARLINO_TRY(alive());
    watching_presses_ = on;
    if (!on) {
      screen_presses().unwatch(this);
      return {};
    }
    std::weak_ptr<GtkWindowBackend> weak = weak_from_this();
    if (!screen_presses().watch(this, [weak] {
          if (auto w = weak.lock(); w && w->window_) w->deliver(WindowEvent(WindowEvent::Kind::ScreenPress));
        }))
      return fail("the display reports no presses of the screen");
    return {};
  }
  Result<void> set_overlay_hints() override {
    PARLINO_TRY(alive());
    overlay_hints_ = true;
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_stick(w);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_window_set_keep_above(w, TRUE);
    return {};
  }
  Result<void> close() override {
    PARLINO_TRY(live());
    gtk_window_close(GTK_WINDOW(window_));  // a delete event, as from the close button
    return {};
  }
  Result<void> destroy() override {
    if (std::exchange(lost_, false)) return finish_destroyed();
    PARLINO_TRY(live());
    own_destroy_ = true;
    gtk_widget_destroy(window_);
    return {};
  }
  Result<void> set_title(std::string_view title) override {
    PARLINO_TRY(live());
    gtk_window_set_title(GTK_WINDOW(window_), std::string(title).c_str());
    return {};
  }
  Result<bool> is_visible() const override {
    if (lost_) return false;
    PARLINO_TRY(live());
    return bool(gtk_widget_get_visible(window_));
  }
  Result<bool> is_focused() const override {
    PARLINO_TRY(live());
    if (gtk_window_is_active(GTK_WINDOW(window_))) return true;
    // GTK takes the focus away while another client (the keyboard engine's tap, while a shortcut's
    // key is held or a shortcut is recorded) grabs the keyboard, and learns of a focus change only
    // after the server: the server's own focus answers for both.
    GdkWindow* native = gtk_widget_get_window(window_);
    if (!native || !GDK_IS_X11_WINDOW(native)) return false;
    return server_focus_within(gdk_window_get_display(native), gdk_x11_window_get_xid(native));
  }
  // A window not yet shown is realised first: what is bound to its X window (the application menu)
  // can be set up before it is mapped.
  Result<std::uint64_t> native_id() const override {
    PARLINO_TRY(live());
    if (!gtk_widget_get_realized(window_)) gtk_widget_realize(window_);
    GdkWindow* native = gtk_widget_get_window(window_);
    if (!native || !GDK_IS_X11_WINDOW(native)) return std::uint64_t{0};
    return static_cast<std::uint64_t>(gdk_x11_window_get_xid(native));
  }
  Result<Theme> theme() const override {
    PARLINO_TRY(live());
    return theme_.value_or(system_theme());
  }
  // GTK 3 has no per-window theme: a fixed choice is kept for the window and drawn through its
  // background; following the system reads the desktop's setting.
  Result<void> set_theme(std::optional<Theme> theme) override {
    PARLINO_TRY(live());
    theme_ = theme;
    return {};
  }
  Result<void> set_background_color(Rgba color) override {
    PARLINO_TRY(alive());
    background_ = color;
    background_set_ = true;
    set_background_color_now();
    return {};
  }
  // The window's and the view's background from background_.
  void set_background_color_now() {
    const Rgba color = background_;
    paint_view_background();
    if (!background_css_) {
      background_css_ = gtk_css_provider_new();
      gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(background_css_),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(background_css_);  // the style context keeps it
    }
    const std::string css = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", color.r, color.g,
                                        color.b, color.a / 255.0);
    gtk_css_provider_load_from_data(background_css_, css.c_str(), gssize(css.size()), nullptr);
  }
  Result<void> navigate(std::string_view url) override {
    PARLINO_TRY(alive());
    if (!navigation_allowed(url)) {
      log::warn(kTarget, "navigation refused", {{"window", label()}, {"url", url}});
      return fail(fmt::format("navigation of window {} to {} refused", label(), url));
    }
    webkit_web_view_load_uri(view_, std::string(url).c_str());
    return {};
  }
  Result<void> eval(std::string script) override {
    if (lost_) return {};  // the page made again starts from its own state
    PARLINO_TRY(live());
    webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return {};
  }
  bool queue_on_main(Job job) override {
    auto s = shell_.lock();
    return s && s->post(std::move(job));
  }

  WebKitWebView* view() const { return view_; }
  // A new outline: cut from the shape at once what it no longer covers, and take in what it newly
  // covers (and the mouse there) only once the view has drawn again, so that no part of the shape
  // shows the window before the page is drawn there. The wait is short (the frame may have been
  // drawn before its outline came), but after a map the view's first frame comes late.
  void take_outline(Outline next) {
    if (std::ranges::any_of(next.shapes, &OutlineShape::drawn)) fill_ = next.background;
    pending_outline_ = std::move(next);
    if (!window_ || composited_) {
      apply_outline();
      return;
    }
    (void)set_x_shape(window_, ShapeBounding, outline_rectangles(*pending_outline_, scale(), true), ShapeIntersect);
    if (outline_wait_) return;
    outline_wait_ = g_timeout_add(first_since_map_ ? kFirstOutlineDrawWait : kOutlineDrawWait, on_outline_drawn, this);
  }
  // Without a compositor the X server shows a transparent window's pixels as they are, its
  // transparency as black: the window is cut to the outline its page reports (nothing before the
  // first report) and the page is drawn over the outline's background, so that the edges of what
  // it draws blend into that colour. With one, the window is whole and blended.
  void apply_outline() {
    if (outline_wait_) g_source_remove(std::exchange(outline_wait_, 0));
    if (pending_outline_) {
      outline_ = std::move(*pending_outline_);
      pending_outline_.reset();
      first_since_map_ = false;
    }
    if (!window_ || !options_.transparent) return;
    const bool cut = !composited_;
    set_x_background(window_, cut ? std::optional(fill_) : std::nullopt);
    (void)set_x_shape(window_, ShapeBounding,
                      cut ? std::optional(outline_rectangles(outline_, scale(), true)) : std::nullopt);
    ++outline_revision_;
    apply_input();
    paint_view_background();
    // The X server shows what a shape newly takes in as the window's background until it is drawn.
    gtk_widget_queue_draw(window_);
  }
  // A compositor draws a transparent window whole and blended, and without one it is cut to its
  // outline. One that has just taken the screen (its _NET_WM_CM_Sn, which GDK watches) redirects
  // the windows a moment later and draws their clear parts black for a while after: a window
  // showing when one comes stays cut, which shows the same, and is made whole from its next map
  // on, once the compositor has redirected it (looked for again for a while after the map). One
  // that goes leaves the window cut at once.
  void follow_compositor() {
    renew_view_while_hidden();
    if (!window_ || gdk_screen_is_composited(gtk_widget_get_screen(window_))) return;
    stop_looking_for_compositor();
    set_composited(false);
  }
  void look_for_compositor() {
    if (!window_) return;
    const bool screen = !software_ && gdk_screen_is_composited(gtk_widget_get_screen(window_));
    if (screen && !redirected(window_)) {
      if (!compositor_wait_ && compositor_looks_ < kCompositorLooks && gtk_widget_get_mapped(window_))
        compositor_wait_ = g_timeout_add(kCompositorLookInterval, on_compositor_look, this);
      return;
    }
    stop_looking_for_compositor();
    set_composited(screen);
  }
  void stop_looking_for_compositor() {
    if (compositor_wait_) g_source_remove(std::exchange(compositor_wait_, 0));
  }
  // A transparent window's view is painted in software when it is made while no compositor runs
  // (only where the page changed; a GPU compositor on a software GL costs the web process tens of
  // MB per shown window and a share of a core while its page animates), and composited when made
  // under one, which a blended window needs: software painting does not clear there what the page
  // clears. A shown view is never switched (a view switched while shown drew a dark block, then
  // nothing): a software-painted window stays cut under a compositor that came, and a view whose
  // painting no longer suits the screen is made anew once its window is hidden.
  bool view_outdated() const {
    return options_.transparent && view_ && !process_lost_ &&
           software_ == bool(gdk_screen_is_composited(gtk_widget_get_screen(window_)));
  }
  void renew_view_while_hidden() {
    if (!window_ || renewal_ || gtk_widget_get_visible(window_) || !view_outdated()) return;
    renewal_ = g_idle_add(on_renewal, this);
  }
  void set_composited(bool composited) {
    if (composited == composited_) return;
    composited_ = composited;
    apply_outline();
  }
  // The input shape for the cursor switch and the outline; sent only when either changed since it
  // was last applied (the voice bar asks on every frame).
  void apply_input() {
    const std::pair<bool, std::uint64_t> wanted{ignores_cursor_, options_.transparent ? outline_revision_ : 0};
    if (applied_input_ == wanted) return;
    std::optional<std::vector<XRectangle>> input;  // none: the whole window
    if (ignores_cursor_) input.emplace();
    else if (options_.transparent) input = outline_rectangles(outline_, scale(), false);
    if (!set_x_shape(window_, ShapeInput, input)) return;
    applied_input_ = wanted;
    pointer_crossing();
  }
  // A transparent window's view is clear: the window paints the outline's background under it.
  void paint_view_background() {
    if (!view_) return;
    // Software painting puts the page's clear pixels on the window as they are, which the X server
    // shows black: such a view, always cut, is filled with the outline's background itself.
    const Rgba c = !options_.transparent ? background_ : software_ ? fill_ : Rgba{0, 0, 0, 0};
    const GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
  }
  static Theme system_theme() {
    gboolean prefer_dark = FALSE;
    gchar* theme_name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme_name, nullptr);
    const bool dark = prefer_dark || (theme_name && std::string_view(theme_name).ends_with("-dark"));
    g_free(theme_name);
    return dark ? Theme::Dark : Theme::Light;
  }
  // The callback sees the event itself, so that its prevent_close() reaches on_delete.
  void deliver(WindowEvent& event);
  void deliver(WindowEvent&& event) { deliver(event); }

 private:
  Result<void> live() const {
    if (!window_) return fail(fmt::format("window {} was destroyed", options_.label));
    return {};
  }
  // As live(), a floating window destroyed by another client made again first.
  Result<void> alive() {
    if (lost_) revive();
    return live();
  }
  void revive();
  // The program's own destruction of a window that another client had destroyed.
  Result<void> finish_destroyed();
  int scale() const { return std::max(1, gtk_widget_get_scale_factor(window_)); }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer self);
  static gboolean on_crossing(GtkWidget*, GdkEventCrossing*, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  void pointer_crossing() { deliver(WindowEvent(WindowEvent::Kind::PointerCrossing)); }
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent e, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean on_release(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean on_motion(GtkWidget* widget, GdkEventMotion* e, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self);
  static void on_outline(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self);
  static void on_listening(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self);
  static void on_shape_change(gpointer self) { static_cast<GtkWindowBackend*>(self)->apply_outline(); }
  // The X server fills what a window above no longer covers (one unmapped, shrunk or cut to a new
  // outline, or a window manager's frame going after it) with the window's background and exposes
  // it; a web view paints it again only on a draw of its whole window.
  // A window another client destroyed: GDK frees its drawing resources on the X window, which the
  // server has already freed with it, and ends the program on the X errors that come back; they
  // are ignored until the event has been handled.
  static GdkFilterReturn on_x_event(GdkXEvent* event, GdkEvent*, gpointer self) {
    auto* w = static_cast<GtkWindowBackend*>(self);
    const auto type = static_cast<XEvent*>(event)->type;
    if (type == Expose && w->window_) gtk_widget_queue_draw(w->window_);
    if (type == DestroyNotify && w->window_ && !w->own_destroy_) {
      GdkDisplay* display = gtk_widget_get_display(w->window_);
      gdk_x11_display_error_trap_push(display);
      g_idle_add_full(G_PRIORITY_HIGH, [](gpointer display) -> gboolean {
        gdk_x11_display_error_trap_pop_ignored(static_cast<GdkDisplay*>(display));
        return G_SOURCE_REMOVE;
      }, g_object_ref(display), g_object_unref);
    }
    return GDK_FILTER_CONTINUE;
  }
  static void on_realize(gpointer self) {
    auto* w = static_cast<GtkWindowBackend*>(self);
    if (GdkWindow* native = gtk_widget_get_window(w->window_); native && GDK_IS_X11_WINDOW(native))
      gdk_window_add_filter(native, on_x_event, self);
  }
  static void on_compositor_change(gpointer self) { static_cast<GtkWindowBackend*>(self)->follow_compositor(); }
  static gboolean on_renewal(gpointer self) {
    auto keep = static_cast<GtkWindowBackend*>(self)->shared_from_this();
    keep->renewal_ = 0;  // removed by GLib on G_SOURCE_REMOVE
    auto shell = keep->shell_.lock();
    if (shell && keep->window_ && !gtk_widget_get_visible(keep->window_) && keep->view_outdated())
      keep->renew_view(*shell);
    return G_SOURCE_REMOVE;
  }
  static gboolean on_compositor_look(gpointer self) {
    auto* w = static_cast<GtkWindowBackend*>(self);
    w->compositor_wait_ = 0;  // removed by GLib on G_SOURCE_REMOVE
    ++w->compositor_looks_;
    w->look_for_compositor();
    return G_SOURCE_REMOVE;
  }
  // The view's draw or the wait's end: a pending outline is applied whole.
  static gboolean on_outline_drawn(gpointer self) {
    auto* w = static_cast<GtkWindowBackend*>(self);
    if (!w->outline_wait_) return G_SOURCE_REMOVE;
    w->outline_wait_ = 0;  // a timeout source that returns G_SOURCE_REMOVE is removed by GLib
    w->apply_outline();
    return G_SOURCE_REMOVE;
  }
  // Under the view, which draws nothing where it has no frame yet (after a map): the outline's
  // background where the window is cut to it, clear otherwise.
  static gboolean on_window_draw(GtkWidget*, cairo_t* cr, gpointer self) {
    auto* w = static_cast<GtkWindowBackend*>(self);
    const bool cut = !w->composited_;
    const Rgba c = w->fill_;
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (cut) cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
    else cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
  }
  static void on_view_drawn(GtkWidget*, cairo_t*, gpointer self) {
    auto* w = static_cast<GtkWindowBackend*>(self);
    if (w->outline_wait_) {
      g_source_remove(std::exchange(w->outline_wait_, 0));
      w->apply_outline();
    }
  }

  std::weak_ptr<GtkShell::State> shell_;
  WindowOptions options_;
  GtkWidget* window_ = nullptr;  // null once destroyed
  bool own_destroy_ = false;      // the program destroys the window (not another client)
  bool lost_ = false;             // a floating window another client destroyed: made again when next used
  bool overlay_hints_ = false;
  bool watching_presses_ = false;
  bool shown_ = false;  // the program last showed the window (rather than hid it)
  bool background_set_ = false;
  WebKitWebView* view_ = nullptr;
  bool process_lost_ = false;
  mutable std::mutex url_mutex_;  // guards url_ and listened_
  std::string url_;
  std::set<std::string, std::less<>> listened_;  // the events the page shown listens to
  std::optional<Position> last_position_;
  std::optional<Size> last_size_;
  std::optional<Theme> theme_;
  struct Press {
    guint button;
    double x_root, y_root;
    guint32 time;
  };
  std::optional<Press> last_press_;  // the web view's last button press, for window drags
  bool background_press_ = false;     // a left press that may still become a move by the background
  GtkCssProvider* background_css_ = nullptr;  // owned by the window's style context once added
  bool ignores_cursor_ = false;
  std::optional<std::pair<bool, std::uint64_t>> applied_input_;  // the switch and outline revision last applied
  std::uint64_t outline_revision_ = 0;
  Outline outline_;                      // transparent windows: the page's outline the shapes follow
  std::optional<Outline> pending_outline_;  // a later one, until the view has drawn it
  bool first_since_map_ = true;          // no outline was applied since the window was last mapped
  guint outline_wait_ = 0;               // the wait for the view's draw of a new outline, while one runs
  bool composited_ = false;  // a compositor draws the window: it is whole and blended, not cut
  bool software_ = false;    // the view is painted without GPU compositing (view_outdated)
  guint renewal_ = 0;        // the idle call that makes the view anew, while one is due
  guint compositor_wait_ = 0;  // the next look for a compositor's redirection, while one is due
  int compositor_looks_ = 0;   // looks since the last map
  Rgba background_{255, 255, 255, 255};  // the page's own background, shown with a compositor
  Rgba fill_{0, 0, 0, 255};  // without one, what is painted under the view: the last drawn outline's background
};

void GtkWindowBackend::build(GtkShell::State& shell) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, options_.title.c_str());
  gtk_window_set_default_size(w, options_.size.width, options_.size.height);
  if (options_.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = options_.min_size->width;
    geometry.min_height = options_.min_size->height;
    gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (options_.position)
    gtk_window_move(w, options_.position->x, options_.position->y);
  else if (options_.center)
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(w, options_.decorations);
  gtk_window_set_resizable(w, options_.resizable);
  gtk_window_set_deletable(w, options_.closable);
  if (!options_.minimizable || !options_.maximizable) {
    // The window manager reads the allowed functions when the window is mapped.
    const bool minimizable = options_.minimizable, maximizable = options_.maximizable, closable = options_.closable;
    g_signal_connect_data(window_, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
      const auto flags = static_cast<unsigned>(GPOINTER_TO_UINT(data));
      gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(flags));
    }), GUINT_TO_POINTER(GDK_FUNC_MOVE | (options_.resizable ? GDK_FUNC_RESIZE : 0) |
                         (minimizable ? GDK_FUNC_MINIMIZE : 0) | (maximizable ? GDK_FUNC_MAXIMIZE : 0) |
                         (closable ? GDK_FUNC_CLOSE : 0)),
        nullptr, GConnectFlags(0));
  }
  gtk_window_set_keep_above(w, options_.always_on_top);
  set_focus_hints(w, options_.focusable);
  if (!options_.focusable) gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
  if (options_.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
    // The screen's compositing manager (the owner of _NET_WM_CM_Sn) may start or stop at any time;
    // the handler goes with the window (on_destroy).
    g_signal_connect_swapped(gtk_widget_get_screen(window_), "composited-changed", G_CALLBACK(on_compositor_change),
                             this);
    g_signal_connect_swapped(window_, "map-event", G_CALLBACK(+[](gpointer self) {
      auto* w = static_cast<GtkWindowBackend*>(self);
      w->compositor_looks_ = 0;
      w->look_for_compositor();
      return gboolean(FALSE);
    }), this);
    g_signal_connect_swapped(window_, "realize", G_CALLBACK(on_shape_change), this);
    g_signal_connect_swapped(window_, "notify::scale-factor", G_CALLBACK(on_shape_change), this);
    g_signal_connect(window_, "draw", G_CALLBACK(on_window_draw), this);
    g_signal_connect_swapped(window_, "map", G_CALLBACK(+[](gpointer self) {
      static_cast<GtkWindowBackend*>(self)->first_since_map_ = true;
    }), this);
  }

  attach_view(shell);

  g_signal_connect_swapped(window_, "realize", G_CALLBACK(on_realize), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "enter-notify-event", G_CALLBACK(on_crossing), this);
  g_signal_connect(window_, "leave-notify-event", G_CALLBACK(on_crossing), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
  if (shell.config.window_icon.size() == 32 * 32 * 4) {
    GBytes* pixels = g_bytes_new_static(shell.config.window_icon.data(), shell.config.window_icon.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    g_bytes_unref(pixels);
    gtk_window_set_icon(w, icon);
    g_object_unref(icon);
  }

  const std::string url = asset_url(options_.url);
  {
    std::lock_guard lock(url_mutex_);
    url_ = url;
  }
  webkit_web_view_load_uri(view_, url.c_str());
  shown_ = options_.visible;
  if (options_.visible) gtk_widget_show_all(window_);
  else gtk_widget_show(GTK_WIDGET(view_));
}

namespace {

// Whether the machine has a GPU the web engine can draw with: a DRM render node this process may
// open. Without one, GL is Mesa's rasterizer on the CPU, and a GPU compositor on it costs an opaque
// window's page some 90 MB in the web process (its layers' tiles and the GL driver's buffers) to
// draw what software painting draws into one backing store.
bool gpu_present() {
  static const bool present = [] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
      if (entry.path().filename().string().starts_with("renderD") && ::access(entry.path().c_str(), R_OK | W_OK) == 0)
        return true;
    return false;
  }();
  return present;
}

}  // namespace

void GtkWindowBackend::attach_view(GtkShell::State& shell) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::parlino", G_CALLBACK(on_message), this);
  g_signal_connect(content, "script-message-received::parlino-listen", G_CALLBACK(on_listening), this);
  webkit_user_content_manager_register_script_message_handler(content, kListenHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
  std::string bridge(kBridgeScript);
  bridge.replace(bridge.find("__LABEL__"), 9, Json(options_.label).dump());
  auto add_script = [&](const std::string& source) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  add_script(bridge);
  add_script(std::string(kDragRegionScript));
  if (options_.transparent) {
    g_signal_connect(content, "script-message-received::parlino-outline", G_CALLBACK(on_outline), this);
    webkit_user_content_manager_register_script_message_handler(content, kOutlineHandler);
    add_script(std::string(kOutlineScript));
  }
  for (const auto& script : shell.config.init_scripts) add_script(script());

  // The pages are the program's own and start sound only on the user's action; by the time play()
  // runs after the commands it waits for, that click can lie outside WebKit's activation window.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  WebKitSettings* settings = webkit_settings_new();
  software_ = options_.transparent && !gdk_screen_is_composited(gtk_widget_get_screen(window_));
  if (software_ || (!options_.transparent && !gpu_present()))
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Every window's page runs in one web process: the view is related to a live one, if any (a
  // related view takes that view's context).
  if (WebKitWebView* related = shell.process_view())
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content,
                                         "website-policies", policies, "settings", settings, nullptr));
  else
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context, "user-content-manager",
                                         content, "website-policies", policies, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(policies);
  g_object_unref(content);
  if (options_.transparent) {
    paint_view_background();
    g_signal_connect_after(view_, "draw", G_CALLBACK(on_view_drawn), this);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_press), this);
  if (options_.movable_by_background) {
    g_signal_connect(view_, "button-release-event", G_CALLBACK(on_release), this);
    g_signal_connect(view_, "motion-notify-event", G_CALLBACK(on_motion), this);
  }
}

void GtkWindowBackend::replace_view(GtkShell::State& shell) {
  process_lost_ = false;
  if (!window_ || !view_) return;
  std::string url;
  {
    std::lock_guard lock(url_mutex_);
    url = url_;
  }
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
  g_signal_handlers_disconnect_by_data(view_, this);
  gtk_widget_destroy(GTK_WIDGET(view_));
  view_ = nullptr;
  attach_view(shell);
  webkit_web_view_load_uri(view_, url.c_str());
  gtk_widget_show(GTK_WIDGET(view_));
}

void GtkWindowBackend::deliver(WindowEvent& event) {
  auto shell = shell_.lock();
  if (!shell || !shell->handlers.window_event) return;
  Window handle(shared_from_this());
  App app(shell);
  shell->handlers.window_event(app, handle, event);
}

gboolean GtkWindowBackend::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto keep = static_cast<GtkWindowBackend*>(self)->shared_from_this();
  WindowEvent event(WindowEvent::Kind::CloseRequested);
  keep->deliver(event);
  if (!event.close_prevented() && keep->window_) {
    keep->own_destroy_ = true;
    gtk_widget_destroy(keep->window_);
  }
  return TRUE;  // destruction, when wanted, was done above
}

gboolean GtkWindowBackend::on_key(GtkWidget*, GdkEventKey* e, gpointer self) {
  if (!(e->state & GDK_CONTROL_MASK)) return FALSE;
  auto keep = static_cast<GtkWindowBackend*>(self)->shared_from_this();
  auto shell = keep->shell_.lock();
  const char* key = gdk_keyval_name(gdk_keyval_to_lower(e->keyval));
  if (!shell || !shell->handlers.shortcut || !key) return FALSE;
  Window handle(keep);
  App app(shell);
  return shell->handlers.shortcut(app, handle, std::string("Control+") + key) ? TRUE : FALSE;
}

// A page closed in the process the other pages share may leave that process spinning when it is
// closed at once in the middle of its start (a WebKit fault). A destroyed window's view is
// therefore taken out of it, led to an empty page and closed once that has loaded (or after 2 s).
void retire_view(WebKitWebView* view) {
  GtkWidget* widget = GTK_WIDGET(view);
  g_object_ref(view);
  if (GtkWidget* parent = gtk_widget_get_parent(widget)) gtk_container_remove(GTK_CONTAINER(parent), widget);
  struct Retired {
    WebKitWebView* view;
    guint timeout = 0;
    static void close(Retired* r) {
      g_signal_handlers_disconnect_by_data(r->view, r);
      if (r->timeout) g_source_remove(r->timeout);
      gtk_widget_destroy(GTK_WIDGET(r->view));
      g_object_unref(r->view);
      delete r;
    }
  };
  auto* retired = new Retired{view};
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
    if (e == WEBKIT_LOAD_FINISHED) Retired::close(static_cast<Retired*>(data));
  }), retired);
  retired->timeout = g_timeout_add_seconds(2, [](gpointer data) -> gboolean {
    auto* r = static_cast<Retired*>(data);
    r->timeout = 0;
    Retired::close(r);
    return G_SOURCE_REMOVE;
  }, retired);
  webkit_web_view_load_uri(view, "about:blank");
}

// The old view is retired only as the new one is made, so that the new one can be related to it
// while it lives (the window's page stays in the process the others share).
void GtkWindowBackend::renew_view(GtkShell::State& shell) {
  std::string url;
  {
    std::lock_guard lock(url_mutex_);
    url = url_;
  }
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
  g_signal_handlers_disconnect_by_data(view_, this);
  retire_view(view_);
  attach_view(shell);
  log::info(kTarget, "view made anew for the screen's compositing",
            {{"window", label()}, {"painting", software_ ? "software" : "composited"}});
  webkit_web_view_load_uri(view_, url.c_str());
  gtk_widget_show(GTK_WIDGET(view_));
}

void GtkWindowBackend::on_destroy(GtkWidget*, gpointer self) {
  auto keep = static_cast<GtkWindowBackend*>(self)->shared_from_this();
  if (keep->view_) {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(keep->view_), keep.get());
    g_signal_handlers_disconnect_by_data(keep->view_, keep.get());
    retire_view(keep->view_);
  }
  if (keep->options_.transparent)
    g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(keep->window_), keep.get());
  if (GdkWindow* native = gtk_widget_get_window(keep->window_)) gdk_window_remove_filter(native, on_x_event, keep.get());
  if (keep->outline_wait_) g_source_remove(std::exchange(keep->outline_wait_, 0));
  if (keep->compositor_wait_) g_source_remove(std::exchange(keep->compositor_wait_, 0));
  if (keep->renewal_) g_source_remove(std::exchange(keep->renewal_, 0));
  screen_presses().unwatch(keep.get());
  keep->window_ = nullptr;
  keep->view_ = nullptr;
  keep->background_css_ = nullptr;
  // A floating window destroyed by another client (a window manager, XDestroyWindow) keeps its
  // handle: it is made again the next time the program shows or places it.
  if (!keep->own_destroy_ && keep->options_.transparent && !keep->shell_.expired()) {
    keep->lost_ = true;
    log::warn(kTarget, "floating window destroyed by another client; made again when next shown",
              {{"window", keep->label()}, {"shown", keep->shown_}});
    keep->deliver(WindowEvent(WindowEvent::Kind::Lost));
    // One the program shows is made again and shown at once.
    if (keep->lost_ && keep->shown_)
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            if (auto w = static_cast<std::weak_ptr<GtkWindowBackend>*>(data)->lock(); w && w->lost_)
              (void)w->raise_without_focus();
            return G_SOURCE_REMOVE;
          },
          new std::weak_ptr<GtkWindowBackend>(keep), [](gpointer data) {
            delete static_cast<std::weak_ptr<GtkWindowBackend>*>(data);
          });
    return;
  }
  (void)keep->finish_destroyed();
}

Result<void> GtkWindowBackend::finish_destroyed() {
  if (auto shell = shell_.lock()) shell->remove_window(label());
  deliver(WindowEvent(WindowEvent::Kind::Destroyed));
  return {};
}

void GtkWindowBackend::revive() {
  auto shell = shell_.lock();
  if (!shell) return;
  lost_ = false;
  own_destroy_ = false;
  outline_ = {};
  pending_outline_.reset();
  applied_input_.reset();
  composited_ = false;
  first_since_map_ = true;
  last_size_.reset();
  last_position_.reset();
  options_.visible = false;
  build(*shell);
  if (background_set_) set_background_color_now();
  if (overlay_hints_) (void)set_overlay_hints();
  if (watching_presses_) (void)watch_screen_presses(true);
  log::info(kTarget, "floating window made again", {{"window", label()}});
}

gboolean GtkWindowBackend::on_press(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto* w = static_cast<GtkWindowBackend*>(self);
  if (e->type == GDK_BUTTON_PRESS) w->last_press_ = Press{e->button, e->x_root, e->y_root, e->time};
  w->background_press_ = w->options_.movable_by_background && e->type == GDK_BUTTON_PRESS && e->button == GDK_BUTTON_PRIMARY;
  return FALSE;  // the page still receives the press
}

gboolean GtkWindowBackend::on_release(GtkWidget*, GdkEventButton*, gpointer self) {
  static_cast<GtkWindowBackend*>(self)->background_press_ = false;
  return FALSE;  // a press released in place is the page's click
}

// A window movable by its background: once the held left press has moved past the drag threshold,
// the window manager moves the window from the point where the press began.
gboolean GtkWindowBackend::on_motion(GtkWidget* widget, GdkEventMotion* e, gpointer self) {
  auto* w = static_cast<GtkWindowBackend*>(self);
  if (!w->background_press_ || !w->last_press_ || !(e->state & GDK_BUTTON1_MASK)) return FALSE;
  const Press& press = *w->last_press_;
  if (!gtk_drag_check_threshold(widget, int(press.x_root), int(press.y_root), int(e->x_root), int(e->y_root)))
    return FALSE;
  w->background_press_ = false;
  gtk_window_begin_move_drag(GTK_WINDOW(w->window_), gint(press.button), gint(press.x_root), gint(press.y_root), e->time);
  return FALSE;
}

gboolean GtkWindowBackend::on_focus(GtkWidget*, GdkEventFocus* e, gpointer self) {
  static_cast<GtkWindowBackend*>(self)->deliver(WindowEvent::focus(e->in != 0));
  return FALSE;
}

gboolean GtkWindowBackend::on_crossing(GtkWidget*, GdkEventCrossing*, gpointer self) {
  static_cast<GtkWindowBackend*>(self)->pointer_crossing();
  return FALSE;
}

gboolean GtkWindowBackend::on_map(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWindowBackend*>(self)->pointer_crossing();
  return FALSE;
}

gboolean GtkWindowBackend::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
  auto* w = static_cast<GtkWindowBackend*>(self);
  const Position position{e->x, e->y};
  const Size size{e->width, e->height};
  if (w->last_size_ && *w->last_size_ != size) w->deliver(WindowEvent(WindowEvent::Kind::Resized));
  if (w->last_position_ && *w->last_position_ != position) w->deliver(WindowEvent(WindowEvent::Kind::Moved));
  w->last_size_ = size;
  w->last_position_ = position;
  return FALSE;
}

void GtkWindowBackend::on_scale(GObject*, GParamSpec*, gpointer self) {
  static_cast<GtkWindowBackend*>(self)->deliver(WindowEvent(WindowEvent::Kind::ScaleFactorChanged));
}

gboolean GtkWindowBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                            gpointer self) {
  if (t == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view url = uri ? uri : "";
  if (t == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && navigation_allowed(url)) {
    webkit_policy_decision_use(d);
    return TRUE;
  }
  // A blob the page made (a file it saves through a download link) goes to the download folder,
  // never into the window.
  if (t == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && url.starts_with("blob:") && is_app_url(url.substr(5))) {
    webkit_policy_decision_download(d);
    return TRUE;
  }
  // Other origins, and new windows, never open inside the application.
  log::warn(kTarget, "navigation refused", {{"window", static_cast<GtkWindowBackend*>(self)->label()}, {"url", url}});
  webkit_policy_decision_ignore(d);
  return TRUE;
}

void GtkWindowBackend::on_load_changed(WebKitWebView* view, WebKitLoadEvent e, gpointer self) {
  auto keep = static_cast<GtkWindowBackend*>(self)->shared_from_this();
  {
    std::lock_guard lock(keep->url_mutex_);
    if (const char* uri = webkit_web_view_get_uri(view)) keep->url_ = uri;
    // A new page listens to nothing until its script says so.
    if (e == WEBKIT_LOAD_STARTED) keep->listened_.clear();
  }
  if (e != WEBKIT_LOAD_STARTED && e != WEBKIT_LOAD_FINISHED) return;
  auto shell = keep->shell_.lock();
  if (!shell || !shell->handlers.page_load) return;
  Window handle(keep);
  shell->handlers.page_load(handle, e == WEBKIT_LOAD_STARTED ? PageLoadPhase::Started : PageLoadPhase::Finished);
}

// The web process that all pages share ended unasked (a crash, or the memory limit): once every
// view of it has been told, each window gets a new view of its page, again sharing one process.
void GtkWindowBackend::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                                 gpointer self) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto keep = static_cast<GtkWindowBackend*>(self)->shared_from_this();
  log::warn(kTarget, "web process ended; the page is loaded again",
            {{"window", keep->label()},
             {"reason", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory_limit"}});
  keep->process_lost_ = true;
  if (auto shell = keep->shell_.lock()) shell->schedule_view_replacement();
}

gboolean GtkWindowBackend::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                      gpointer self) {
  auto keep = static_cast<GtkWindowBackend*>(self)->shared_from_this();
  auto shell = keep->shell_.lock();
  if (!shell || !keep->view_) return FALSE;

  HeldReply held(reply, jsc_value_get_context(message), shell->main_thread);
  std::weak_ptr<GtkShell::State> weak_shell = shell;
  auto sink = [held = std::move(held), weak_shell](bool ok, AnswerValue value) mutable {
    if (auto* bytes = std::get_if<Bytes>(&value)) {
      // Script-message replies carry no ArrayBuffer: the bytes wait under a token for the page's
      // fetch of /__binary/<token>.
      auto s = weak_shell.lock();
      if (!s) return;
      held.set_answer(Json{{"ok", true}, {"binary", s->binary_answers.stash(std::move(*bytes))}}.dump());
    } else {
      held.set_answer(answer_text(ok, std::get<Json>(value)));
    }
    if (held.on_main_thread()) return held.send();
    // A job the loop no longer takes is dropped here, and the reply's release goes to the main loop.
    if (auto s = weak_shell.lock()) s->post([held = std::move(held)]() mutable { held.send(); });
  };

  auto read = read_page_message(message);
  Responder responder(read ? read->command : std::string(), std::move(sink));
  if (!read) {
    log::warn(kTarget, "page message refused",
              {{"window", keep->label()}, {"error", read.error().message()}});
    responder.reject(fmt::format("malformed invocation: {}", read.error().message()));
    return TRUE;
  }
  const char* page = webkit_web_view_get_uri(keep->view_);
  Invocation inv{std::move(read->command), std::move(read->args), Window(keep), App(shell), std::move(responder)};
  deliver_invocation(shell->handlers, std::move(inv), page ? page : "");
  return TRUE;
}

void GtkWindowBackend::on_listening(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self) {
  auto* w = static_cast<GtkWindowBackend*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  std::set<std::string, std::less<>> events;
  if (jsc_value_is_string(value)) {
    gchar* raw = jsc_value_to_string(value);
    const std::string text(raw ? raw : "");
    g_free(raw);
    auto list = text.size() <= kMaxPageMessageBytes ? Json::parse(text, nullptr, false) : Json();
    if (list.is_array())
      for (const auto& event : list)
        if (event.is_string()) events.insert(event.get<std::string>());
  }
  std::lock_guard lock(w->url_mutex_);
  w->listened_ = std::move(events);
}

void GtkWindowBackend::on_outline(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self) {
  auto* w = static_cast<GtkWindowBackend*>(self);
  auto outline = read_outline(webkit_javascript_result_get_js_value(message));
  if (!outline) {
    log::warn(kTarget, "page outline refused", {{"window", w->label()}, {"error", outline.error().message()}});
    return;
  }
  w->take_outline(std::move(*outline));
}

constexpr std::string_view kBinaryAnswerPath = "/__binary/";

// A binary answer's bytes, once, as they are.
void serve_binary_answer(WebKitURISchemeRequest* request, GtkShell::State& shell, std::string_view token) {
  auto bytes = shell.binary_answers.take(token);
  if (!bytes) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no binary answer waits under this token");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = bytes->size();
  auto* owned = new Bytes(std::move(*bytes));
  GBytes* body = g_bytes_new_with_free_func(owned->data(), size, [](gpointer p) { delete static_cast<Bytes*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve_decoded_asset(WebKitURISchemeRequest* request, const GtkShell::State& shell, const std::string& path,
                         std::shared_ptr<const std::string> body) {
  const auto size = body->size();
  auto* owned = new std::shared_ptr<const std::string>(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func((*owned)->data(), size,
                                             [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
  g_object_unref(stream);
  const std::string type(content_type(path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (path.ends_with(".html")) {
    const auto hashes = shell.config.assets->csp_hashes(path);
    const std::string policy = page_policy(shell.config.content_security_policy, hashes);
    if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve_missing_asset(WebKitURISchemeRequest* request, const char* uri) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset at %s", uri ? uri : "");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Bodies up to this size stay decoded for the next request; a larger one (a font) is decoded per request.
constexpr std::size_t kKeptAssetBytes = 512 * 1024;

// One asset decoded on GLib's thread pool for a waiting request.
struct AssetDecode {
  std::weak_ptr<GtkShell::State> shell;
  const assets::AssetTable* table;
  std::string path;
  std::optional<std::string> body;  // written by the pool thread, read after it returned
};

void on_asset_decoded(GObject*, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<WebKitURISchemeRequest*>(data);
  auto& decode = *static_cast<AssetDecode*>(g_task_get_task_data(G_TASK(result)));
  auto shell = decode.shell.lock();
  if (!shell || !decode.body) {
    serve_missing_asset(request, webkit_uri_scheme_request_get_uri(request));
  } else {
    auto body = std::make_shared<const std::string>(std::move(*decode.body));
    if (body->size() <= kKeptAssetBytes) body = shell->decoded_assets.try_emplace(decode.path, body).first->second;
    serve_decoded_asset(request, *shell, decode.path, std::move(body));
  }
  g_object_unref(request);
}

// Bodies are decoded off the main thread, and kept in memory for the next request.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<GtkShell::State*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string path = asset_path(uri ? uri : "");
  if (path.starts_with(kBinaryAnswerPath)) return serve_binary_answer(request, *shell, path.substr(kBinaryAnswerPath.size()));
  if (path.empty() || !shell->config.assets) return serve_missing_asset(request, uri);
  if (auto it = shell->decoded_assets.find(path); it != shell->decoded_assets.end())
    return serve_decoded_asset(request, *shell, path, it->second);
  GTask* task = g_task_new(nullptr, nullptr, on_asset_decoded, g_object_ref(request));
  g_task_set_task_data(task, new AssetDecode{shell->weak_from_this(), shell->config.assets, path, std::nullopt},
                       [](gpointer p) { delete static_cast<AssetDecode*>(p); });
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
    auto& decode = *static_cast<AssetDecode*>(data);
    decode.body = decode.table->fetch(decode.path);
    g_task_return_boolean(t, TRUE);
  });
  g_object_unref(task);
}

void on_theme_changed(GtkSettings*, GParamSpec*, gpointer data) {
  auto* shell = static_cast<GtkShell::State*>(data);
  const Theme theme = GtkWindowBackend::system_theme();
  std::vector<std::shared_ptr<GtkWindowBackend>> all;
  {
    std::lock_guard lock(shell->mutex);
    for (auto& [_, w] : shell->windows_by_label) all.push_back(w);
  }
  for (auto& w : all) w->deliver(WindowEvent::theme_changed(theme));
}

// logind's PrepareForSleep(false): the system has resumed.
void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean going_to_sleep = TRUE;
  g_variant_get(parameters, "(b)", &going_to_sleep);
  if (going_to_sleep) return;
  auto* shell = static_cast<GtkShell::State*>(data);
  App app(shell->shared_from_this());
  for (auto& hook : shell->handlers.run_event) hook(app, RunEvent::Resumed);
}

// Resumes are observed on the system bus, from logind only; without a system bus there are none.
void watch_system_resume(GtkShell::State& shell) {
  GError* error = nullptr;
  shell.system_bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!shell.system_bus) {
    log::debug(kTarget, "system resume is not observed", {{"error", std::string(error->message)}});
    g_error_free(error);
    return;
  }
  g_dbus_connection_set_exit_on_close(shell.system_bus, FALSE);
  shell.sleep_subscription = g_dbus_connection_signal_subscribe(
      shell.system_bus, kLogindName, kLogindManager, "PrepareForSleep", kLogindPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, &shell, nullptr);
}

// The user's download folder, read again for every download so that a change applies at once;
// the home folder's "Downloads" when none is set.
std::filesystem::path user_download_folder() {
  g_reload_user_special_dirs_cache();
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return dir;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// What a download in progress is written to, kept on the download object.
struct PendingDownload {
  std::filesystem::path part;
  std::string suggested;
  bool failed = false;
};
constexpr const char* kPendingDownloadKey = "parlino-pending-download";

PendingDownload* pending_download(WebKitDownload* download) {
  return static_cast<PendingDownload*>(g_object_get_data(G_OBJECT(download), kPendingDownloadKey));
}

gboolean on_download_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  auto part = download_part_path(user_download_folder());
  if (!part) {
    log::warn(kTarget, "page download refused", {{"error", part.error().report()}});
    webkit_download_cancel(download);
    return TRUE;
  }
  gchar* uri = g_filename_to_uri(part->c_str(), nullptr, nullptr);
  g_object_set_data_full(G_OBJECT(download), kPendingDownloadKey,
                         new PendingDownload{*part, suggested ? suggested : "", false},
                         [](gpointer p) { delete static_cast<PendingDownload*>(p); });
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  PendingDownload* pending = pending_download(download);
  if (!pending) return;
  pending->failed = true;
  (void)::unlink(pending->part.c_str());
  log::warn(kTarget, "page download failed", {{"error", std::string(error ? error->message : "")}});
}

void on_download_finished(WebKitDownload* download, gpointer) {
  PendingDownload* pending = pending_download(download);
  if (!pending || pending->failed) return;
  auto saved = place_download(pending->part, pending->suggested);
  if (saved)
    log::info(kTarget, "page download saved", {{"file", saved->filename().string()}});
  else
    log::warn(kTarget, "page download could not be saved", {{"error", saved.error().report()}});
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

}  // namespace

GtkShell::State::~State() {
  if (sleep_subscription) g_dbus_connection_signal_unsubscribe(system_bus, sleep_subscription);
  if (system_bus) g_object_unref(system_bus);
  for (guint id : signal_sources) g_source_remove(id);
  g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), this);
  if (loop) g_main_loop_unref(loop);
  if (!web_context) return;
  if (is_main_thread()) {
    g_object_unref(web_context);
    return;
  }
  // The last holder can end on a runtime worker (a capsule's pending hide), and WebKit lets its context
  // go only on the main thread: it goes at the main loop's next iteration (or with the process).
  g_idle_add_full(
      G_PRIORITY_DEFAULT, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, web_context,
      [](gpointer context) { g_object_unref(context); });
}

void GtkShell::State::schedule_drain() {
  auto* weak = new std::weak_ptr<State>(weak_from_this());
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        if (auto s = static_cast<std::weak_ptr<State>*>(p)->lock()) s->jobs.drain();
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer p) { delete static_cast<std::weak_ptr<State>*>(p); });
}

std::shared_ptr<GtkWindowBackend> GtkShell::State::backend(std::string_view label) const {
  std::lock_guard lock(mutex);
  auto it = windows_by_label.find(label);
  return it == windows_by_label.end() ? nullptr : it->second;
}

std::optional<Window> GtkShell::State::window(std::string_view label) const {
  if (auto b = backend(label)) return Window(b);
  return std::nullopt;
}

std::vector<Window> GtkShell::State::windows() const {
  std::lock_guard lock(mutex);
  std::vector<Window> out;
  for (auto& [_, w] : windows_by_label) out.emplace_back(w);
  return out;
}

Result<Window> GtkShell::State::create_window(WindowOptions options) {
  if (!is_main_thread()) return fail("windows are created on the main thread");
  auto w = std::make_shared<GtkWindowBackend>(weak_from_this(), std::move(options));
  {
    std::lock_guard lock(mutex);
    if (!windows_by_label.emplace(w->label(), w).second)
      return fail(fmt::format("a window labelled {} already exists", w->label()));
  }
  w->build(*this);
  return Window(w);
}

WebKitWebView* GtkShell::State::process_view() const {
  std::lock_guard lock(mutex);
  WebKitWebView* any = nullptr;
  for (const auto& [label, w] : windows_by_label) {
    WebKitWebView* view = w->process_lost() ? nullptr : w->view();
    if (view && label == "main") return view;
    if (!any) any = view;
  }
  return any;
}

void GtkShell::State::schedule_view_replacement() {
  if (std::exchange(view_replacement_scheduled, true)) return;
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        auto* weak = static_cast<std::weak_ptr<State>*>(data);
        auto self = weak->lock();
        if (!self) return G_SOURCE_REMOVE;
        self->view_replacement_scheduled = false;
        std::vector<std::shared_ptr<GtkWindowBackend>> lost;
        {
          std::lock_guard lock(self->mutex);
          for (auto& [label, w] : self->windows_by_label)
            if (w->process_lost()) lost.push_back(w);
        }
        // The main window first, so that the others join its new process.
        std::ranges::stable_partition(lost, [](const auto& w) { return w->label() == "main"; });
        for (auto& w : lost) w->replace_view(*self);
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<State>(weak_from_this()), [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
}

void GtkShell::State::remove_window(const std::string& label) {
  std::lock_guard lock(mutex);
  windows_by_label.erase(label);
}

Result<void> GtkShell::State::emit(std::string_view event, const Json& payload, std::optional<std::string> target) {
  if (target && !backend(*target)) return fail(fmt::format("no window labelled {} to receive {}", *target, event));
  const std::string script = fmt::format(
      "window.__PARLINO_DISPATCH__ && window.__PARLINO_DISPATCH__({}, {}, {});", Json(std::string(event)).dump(),
      payload.dump(-1, ' ', false, Json::error_handler_t::replace), target ? Json(*target).dump() : "null");
  auto job = [self = weak_from_this(), script, target = std::move(target)] {
    auto s = self.lock();
    if (!s) return;
    std::vector<std::shared_ptr<GtkWindowBackend>> receivers;
    if (target) {
      if (auto b = s->backend(*target)) receivers.push_back(b);
    } else {
      std::lock_guard lock(s->mutex);
      for (auto& [_, w] : s->windows_by_label) receivers.push_back(w);
    }
    for (auto& w : receivers) (void)w->eval(script);
  };
  if (!post(std::move(job))) return fail(fmt::format("the event loop has ended; {} not emitted", event));
  return {};
}

void GtkShell::State::exit(int code) {
  {
    std::lock_guard lock(mutex);
    if (!exit_code) exit_code = code;
  }
  if (loop) g_main_loop_quit(loop);
}

void GtkShell::State::reply_termination(bool terminate) {
  bool was_pending;
  {
    std::lock_guard lock(mutex);
    was_pending = std::exchange(termination_pending, false);
  }
  if (was_pending && terminate) exit(0);
}

void GtkShell::State::termination_requested(TerminationCause cause) {
  const TerminationReply reply = application_termination_reply(cause);
  if (reply == TerminationReply::Now) return exit(0);
  if (reply == TerminationReply::Later) {
    std::lock_guard lock(mutex);
    termination_pending = true;
  }
}

Result<std::unique_ptr<GtkShell>> GtkShell::create(ShellConfig config, Handlers handlers) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("no display for the desktop shell (gtk_init_check failed)");
  auto state = std::make_shared<State>();
  state->config = std::move(config);
  state->handlers = std::move(handlers);
  state->loop = g_main_loop_new(nullptr, FALSE);
  if (state->config.website_data_dir) {
    // One store for every window: local storage written in one is read in the others. Its folders
    // are the user's alone, made so before the web engine creates them with its own modes.
    const auto& dir = *state->config.website_data_dir;
    for (const auto& folder : {dir, dir / "data", dir / "cache"})
      PARLINO_TRY(platform_paths::ensure_private_dir(folder).context("cannot prepare the web views' store"));
    const std::string base = (dir / "data").string();
    const std::string cache = (dir / "cache").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                                     "base-cache-directory", cache.c_str(), nullptr);
    state->web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  } else {
    state->web_context = webkit_web_context_new();
  }
  // The pages come from the asset table (the shell keeps its decoded bodies) and never navigate: the web
  // process needs no browser's caches. (The document viewer's, with none at all, leaves a window made
  // after one of the same page was destroyed never loading.)
  webkit_web_context_set_cache_model(state->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  webkit_web_context_register_uri_scheme(state->web_context, std::string(kAssetScheme).c_str(), serve_asset, state.get(),
                                         nullptr);
  g_signal_connect(state->web_context, "download-started", G_CALLBACK(on_download_started), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAssetScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAssetScheme).c_str());
  GtkSettings* settings = gtk_settings_get_default();
  g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme_changed), state.get());
  g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme_changed), state.get());
  watch_system_resume(*state);
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(state)));
}

namespace {

// Dispatches what the main context has ready, for a bounded number of iterations: a source that is
// always ready (an idle callback that stays) would keep a drain until nothing is ready going for
// ever.
constexpr int kDrainIterations = 1000;
void dispatch_ready() {
  for (int i = 0; i < kDrainIterations && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

}  // namespace

GtkShell::~GtkShell() {
  state_->jobs.stop();
  state_->release_application_state();
  for (auto& w : state_->windows()) (void)w.destroy();
  // Let WebKit finish tearing the views down before the context goes.
  dispatch_ready();
}

App GtkShell::app() { return App(state_); }

Result<void> GtkShell::start() {
  for (auto& options : state_->config.windows) PARLINO_TRY(state_->create_window(options));
  App a = app();
  if (state_->handlers.setup) {
    if (auto r = state_->handlers.setup(a); !r) return fail(std::move(r.error()).context(kSetupFailed));
  }
  for (auto& hook : state_->handlers.run_event) hook(a, RunEvent::Ready);
  return {};
}

bool GtkShell::run_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // A timer source guarantees a wake-up at least every 50 ms so that the deadline is seen.
  const guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (!(ok = done()) && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return ok;
}

void GtkShell::sync_display() {
  gdk_display_sync(gdk_display_get_default());
  dispatch_ready();
}

Result<void> GtkShell::snapshot_png(std::string_view label, const std::filesystem::path& path,
                                    std::chrono::milliseconds bound, bool transparent) {
  auto w = state_->backend(label);
  if (!w || !w->view()) return fail(fmt::format("no window labelled {}", label));
  struct Pending {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string error;
  };
  auto* pending = new Pending;
  webkit_web_view_get_snapshot(
      w->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE,
      transparent ? WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND : WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        auto* pending = static_cast<Pending*>(p);
        GError* error = nullptr;
        pending->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error) {
          pending->error = error->message;
          g_error_free(error);
        }
        pending->done = true;
      },
      pending);
  if (!run_until([&] { return pending->done; }, bound)) {
    // The callback still owns `pending` and frees nothing; leaking it keeps the callback safe.
    return fail("the snapshot did not finish in time");
  }
  std::unique_ptr<Pending> owned(pending);
  if (!owned->surface) return fail(fmt::format("snapshot failed: {}", owned->error));
  const cairo_status_t status = cairo_surface_write_to_png(owned->surface, path.c_str());
  cairo_surface_destroy(owned->surface);
  if (status != CAIRO_STATUS_SUCCESS) return fail(fmt::format("cannot write {}: {}", path.string(), cairo_status_to_string(status)));
  return {};
}

Result<int> GtkShell::run() {
  auto on_signal = [](gpointer p) -> gboolean {
    static_cast<State*>(p)->termination_requested(TerminationCause::Signal);
    return G_SOURCE_CONTINUE;
  };
  state_->signal_sources.push_back(g_unix_signal_add(SIGTERM, on_signal, state_.get()));
  state_->signal_sources.push_back(g_unix_signal_add(SIGINT, on_signal, state_.get()));
  PARLINO_TRY(start());
  bool ended;
  {
    std::lock_guard lock(state_->mutex);
    ended = state_->exit_code.has_value();
  }
  if (!ended) {
    g_main_context_set_poll_func(g_main_context_default(), waiting_poll);
    g_main_loop_run(state_->loop);
  }
  set_application_termination_handler(nullptr);
  App a = app();
  for (auto& hook : state_->handlers.run_event) hook(a, RunEvent::Exit);
  state_->jobs.stop();
  std::lock_guard lock(state_->mutex);
  return state_->exit_code.value_or(0);
}

}  // namespace parlino::shell
