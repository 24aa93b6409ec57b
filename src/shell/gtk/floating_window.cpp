#include "shell/gtk/floating_window.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "shell/gtk/gtk_window.h"

namespace parlino::shell::gtk {

// Transparent windows: the page reports the outline of what it draws, the shown elements marked
// data-parlino-outline (their border boxes, cut by an inset() clip-path, with the top-left corner's
// radius; those marked "input" are not drawn, they only take the mouse), and the background of the
// first drawn one, whenever they may have changed: sizes, classes, styles, children, and every
// frame while a transition or an animation moves one of them.
const std::string_view kOutlineScript = R"js((() => {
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
      OutlineShape shape{s.at(0).get<double>(), s.at(1).get<double>(), s.at(2).get<double>(),
                         s.at(3).get<double>(), s.at(4).get<double>(), s.at(5).get<int>() != 0};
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

std::vector<XRectangle> outline_rectangles(const Outline& outline, int scale, bool drawn_only) {
  std::vector<XRectangle> out;
  auto push = [&](long x0, long y0, long x1, long y1) {
    x0 = std::clamp(x0, 0L, 32767L), x1 = std::clamp(x1, 0L, 32767L);
    y0 = std::clamp(y0, 0L, 32767L), y1 = std::clamp(y1, 0L, 32767L);
    if (x1 > x0 && y1 > y0)
      out.push_back(
          XRectangle{short(x0), short(y0), static_cast<unsigned short>(x1 - x0), static_cast<unsigned short>(y1 - y0)});
  };
  for (const auto& s : outline.shapes) {
    if (drawn_only && !s.drawn) continue;
    const long x0 = std::lround(std::floor(s.x * scale)), y0 = std::lround(std::floor(s.y * scale));
    const long x1 = std::lround(std::ceil((s.x + s.width) * scale)),
               y1 = std::lround(std::ceil((s.y + s.height) * scale));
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
bool set_x_shape(GtkWidget* window, int kind, const std::optional<std::vector<XRectangle>>& rects, int op) {
  GdkWindow* native = gtk_widget_get_window(window);
  if (!native || !GDK_IS_X11_WINDOW(native)) return false;
  Display* display = GDK_WINDOW_XDISPLAY(native);
  const ::Window id = GDK_WINDOW_XID(native);
  if (!rects)
    XShapeCombineMask(display, id, kind, 0, 0, 0, ShapeSet);
  else
    XShapeCombineRectangles(display, id, kind, 0, 0, const_cast<XRectangle*>(rects->data()), int(rects->size()), op,
                            Unsorted);
  XFlush(display);  // GDK flushes its own requests only, and a shape may change with nothing else to send
  return true;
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

void GtkWindowBackend::connect_floating_signals() {
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
    gtk_widget_set_visual(window_, rgba);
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
                           }),
                           this);
  g_signal_connect_swapped(window_, "realize", G_CALLBACK(on_shape_change), this);
  g_signal_connect_swapped(window_, "notify::scale-factor", G_CALLBACK(on_shape_change), this);
  g_signal_connect(window_, "draw", G_CALLBACK(on_window_draw), this);
  g_signal_connect_swapped(
      window_, "map", G_CALLBACK(+[](gpointer self) { static_cast<GtkWindowBackend*>(self)->first_since_map_ = true; }),
      this);
}

// A new outline: cut from the shape at once what it no longer covers, and take in what it newly
// covers (and the mouse there) only once the view has drawn again, so that no part of the shape
// shows the window before the page is drawn there. The wait is short (the frame may have been
// drawn before its outline came), but after a map the view's first frame comes late.
void GtkWindowBackend::take_outline(Outline next) {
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
void GtkWindowBackend::apply_outline() {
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
void GtkWindowBackend::follow_compositor() {
  renew_view_while_hidden();
  if (!window_ || gdk_screen_is_composited(gtk_widget_get_screen(window_))) return;
  stop_looking_for_compositor();
  set_composited(false);
}

void GtkWindowBackend::look_for_compositor() {
  if (!window_) return;
  const bool screen = !software_ && gdk_screen_is_composited(gtk_widget_get_screen(window_));
  if (screen && !redirected()) {
    if (!compositor_wait_ && compositor_looks_ < kCompositorLooks && gtk_widget_get_mapped(window_))
      compositor_wait_ = g_timeout_add(kCompositorLookInterval, on_compositor_look, this);
    return;
  }
  stop_looking_for_compositor();
  set_composited(screen);
}

// Asked on the shell's own connection, with a bound: while another client's grab holds the answer
// up, the last one known stands and the next look asks again.
bool GtkWindowBackend::redirected() const {
  GdkWindow* native = gtk_widget_get_window(window_);
  if (!native || !GDK_IS_X11_WINDOW(native) || !gdk_window_is_viewable(native)) return false;
  return server() && server()->redirected();
}

void GtkWindowBackend::stop_looking_for_compositor() {
  if (compositor_wait_) g_source_remove(std::exchange(compositor_wait_, 0));
}

// A transparent window's view is painted in software when it is made while no compositor runs
// (only where the page changed; a GPU compositor on a software GL costs the web process tens of
// MB per shown window and a share of a core while its page animates), and composited when made
// under one, which a blended window needs: software painting does not clear there what the page
// clears. A shown view is never switched (a view switched while shown drew a dark block, then
// nothing): a software-painted window stays cut under a compositor that came, and a view whose
// painting no longer suits the screen is made anew once its window is hidden.
bool GtkWindowBackend::view_outdated() const {
  return options_.transparent && view_ && !process_lost_ &&
         software_ == bool(gdk_screen_is_composited(gtk_widget_get_screen(window_)));
}

void GtkWindowBackend::renew_view_while_hidden() {
  if (!window_ || renewal_ || gtk_widget_get_visible(window_) || !view_outdated()) return;
  renewal_ = g_idle_add(on_renewal, this);
}

void GtkWindowBackend::set_composited(bool composited) {
  if (composited == composited_) return;
  composited_ = composited;
  apply_outline();
}

// The input shape for the cursor switch and the outline; sent only when either changed since it
// was last applied (the voice bar asks on every frame).
void GtkWindowBackend::apply_input() {
  const std::pair<bool, std::uint64_t> wanted{ignores_cursor_, options_.transparent ? outline_revision_ : 0};
  if (applied_input_ == wanted) return;
  std::optional<std::vector<XRectangle>> input;  // none: the whole window
  if (ignores_cursor_)
    input.emplace();
  else if (options_.transparent)
    input = outline_rectangles(outline_, scale(), false);
  if (!set_x_shape(window_, ShapeInput, input)) return;
  applied_input_ = wanted;
  pointer_crossing();
}

// A transparent window's view is clear: the window paints the outline's background under it.
void GtkWindowBackend::paint_view_background() {
  if (!view_) return;
  // Software painting puts the page's clear pixels on the window as they are, which the X server
  // shows black: such a view, always cut, is filled with the outline's background itself.
  const Rgba c = !options_.transparent ? background_ : software_ ? fill_ : Rgba{0, 0, 0, 0};
  const GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
  webkit_web_view_set_background_color(view_, &rgba);
}

// The X server fills what a window above no longer covers (one unmapped, shrunk or cut to a new
// outline, or a window manager's frame going after it) with the window's background and exposes
// it; a web view paints it again only on a draw of its whole window.
// A window another client destroyed: GDK frees its drawing resources on the X window, which the
// server has already freed with it, and ends the program on the X errors that come back; they
// are ignored until the event has been handled.
GdkFilterReturn GtkWindowBackend::on_x_event(GdkXEvent* event, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWindowBackend*>(self);
  const auto type = static_cast<XEvent*>(event)->type;
  if (type == Expose && w->window_) gtk_widget_queue_draw(w->window_);
  if (type == DestroyNotify && w->window_ && !w->own_destroy_) {
    GdkDisplay* display = gtk_widget_get_display(w->window_);
    gdk_x11_display_error_trap_push(display);
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer display) -> gboolean {
          gdk_x11_display_error_trap_pop_ignored(static_cast<GdkDisplay*>(display));
          return G_SOURCE_REMOVE;
        },
        g_object_ref(display), g_object_unref);
  }
  return GDK_FILTER_CONTINUE;
}

void GtkWindowBackend::on_realize(gpointer self) {
  auto* w = static_cast<GtkWindowBackend*>(self);
  if (GdkWindow* native = gtk_widget_get_window(w->window_); native && GDK_IS_X11_WINDOW(native))
    gdk_window_add_filter(native, on_x_event, self);
}

gboolean GtkWindowBackend::on_renewal(gpointer self) {
  auto keep = static_cast<GtkWindowBackend*>(self)->shared_from_this();
  keep->renewal_ = 0;  // removed by GLib on G_SOURCE_REMOVE
  auto shell = keep->shell_.lock();
  if (shell && keep->window_ && !gtk_widget_get_visible(keep->window_) && keep->view_outdated())
    keep->renew_view(*shell);
  return G_SOURCE_REMOVE;
}

gboolean GtkWindowBackend::on_compositor_look(gpointer self) {
  auto* w = static_cast<GtkWindowBackend*>(self);
  w->compositor_wait_ = 0;  // removed by GLib on G_SOURCE_REMOVE
  ++w->compositor_looks_;
  w->look_for_compositor();
  return G_SOURCE_REMOVE;
}

// The view's draw or the wait's end: a pending outline is applied whole.
gboolean GtkWindowBackend::on_outline_drawn(gpointer self) {
  auto* w = static_cast<GtkWindowBackend*>(self);
  if (!w->outline_wait_) return G_SOURCE_REMOVE;
  w->outline_wait_ = 0;  // a timeout source that returns G_SOURCE_REMOVE is removed by GLib
  w->apply_outline();
  return G_SOURCE_REMOVE;
}

// Under the view, which draws nothing where it has no frame yet (after a map): the outline's
// background where the window is cut to it, clear otherwise.
gboolean GtkWindowBackend::on_window_draw(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* w = static_cast<GtkWindowBackend*>(self);
  const bool cut = !w->composited_;
  const Rgba c = w->fill_;
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  if (cut)
    cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
  else
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

void GtkWindowBackend::on_view_drawn(GtkWidget*, cairo_t*, gpointer self) {
  auto* w = static_cast<GtkWindowBackend*>(self);
  if (w->outline_wait_) {
    g_source_remove(std::exchange(w->outline_wait_, 0));
    w->apply_outline();
  }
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

// A floating window destroyed by another client (a window manager, XDestroyWindow) keeps its
// handle: it is made again at once (or by the program's next use of it), shown when the program
// showed it and hidden otherwise, so that its next show and the reads that place it before (its
// size, position and scale) find it.
bool GtkWindowBackend::kept_after_outside_destroy() {
  if (own_destroy_ || !options_.transparent || shell_.expired()) return false;
  lost_ = true;
  log::warn(kTarget, "floating window destroyed by another client; made again",
            {{"window", label()}, {"shown", shown_}});
  deliver(WindowEvent(WindowEvent::Kind::Lost));
  if (lost_)  // a handler may have destroyed the handle
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto w = static_cast<std::weak_ptr<GtkWindowBackend>*>(data)->lock();
          if (!w || !w->lost_) return G_SOURCE_REMOVE;
          if (w->shown_)
            (void)w->raise_without_focus();
          else
            (void)w->alive();
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<GtkWindowBackend>(weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<GtkWindowBackend>*>(data); });
  return true;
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

}  // namespace parlino::shell::gtk
