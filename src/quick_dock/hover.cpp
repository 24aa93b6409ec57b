#include "quick_dock/hover.h"

#include <cmath>
#include <mutex>
#include <fmt/format.h>

#include "core/log.h"
#include "core/runtime.h"
#include "core/wake_signal.h"

namespace parlino::quick_dock {

namespace {

struct HoverShared {
  std::atomic<bool> pending{false};
  // Whether the last poll found the pointer within the dock window: polling pauses otherwise
  // until the pointer may have entered the window.
  std::atomic<bool> near{true};
  rt::WakeSignal entered;
  std::mutex last_mutex;
  std::optional<std::pair<nlohmann::json, rt::Clock::time_point>> last;
  std::mutex motion_mutex;
  std::optional<MotionSnapshot> motion;
  std::mutex app_mutex;
  std::optional<shell::App> app;
};
HoverShared& hover_shared() {
  static HoverShared s;
  return s;
}

// The quantities of the dock's shape at expansion e.
struct Shape {
  double bw, bh, hh, cx, cy, t, whole;
};
Shape shape_of(std::uint64_t buttons, double height, double e) {
  e = std::clamp(e, 0.0, 1.0);
  const double wx = 168.0 + 52.0 * static_cast<double>(buttons > 3 ? buttons - 3 : 0);
  Shape s{};
  s.bw = 40 + (wx - 40) * e;
  s.bh = 6 + 30 * e;
  s.hh = s.bh / 2;
  s.cx = 110 + (wx - 168) / 2 * e;
  s.cy = height - 10 - 11 * e;
  s.t = 17.314 * s.bh / 36;
  s.whole = e > 0 ? s.bw + s.t : s.bw;
  return s;
}
double radius(const Shape& s, double e, double width) {
  return std::max(0.0, std::min({s.hh, 99 - 87 * std::clamp(e, 0.0, 1.0), width / 2}));
}

bool in_rounded_box(double x, double y, double px, double py, double a, double b, double r) {
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  const double qx = std::fabs(x - px) - a + r;
  const double qy = std::fabs(y - py) - b + r;
  return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) <= r;
}
bool in_pill(double x, double y, double px, double py) { return in_rounded_box(x, y, px, py, 34, 12, 12); }
bool in_present(const std::optional<DockRect>& r, double x, double y) {
  return r && r->width > 0 && r->height > 0 && point_in_dock_rect(*r, x, y);
}

std::optional<DockRect> corridor(const MenuRects& m) {
  if (!m.menu || !m.submenu) return std::nullopt;
  const auto& a = *m.menu;
  const auto& b = *m.submenu;
  double left, right;
  if (b.left >= a.left + a.width) {
    left = a.left + a.width;
    right = b.left;
  } else {
    left = b.left + b.width;
    right = a.left;
  }
  const double top = std::max(a.top, b.top);
  const double bottom = std::min(a.top + a.height, b.top + b.height);
  const double width = right - left, height = bottom - top;
  if (!(width > 0) || width > 12 || !(height > 0)) return std::nullopt;
  return DockRect{left, top, width, height};
}

// The integer fields of a diagnostic must be JSON integers.
template <class T>
bool read_integer(const nlohmann::json& v, T& out) {
  if (!v.is_number_integer()) return false;
  if constexpr (std::is_unsigned_v<T>) {
    if (v.is_number_unsigned()) {
      out = v.get<T>();
      return true;
    }
    if (v.get<std::int64_t>() < 0) return false;
    out = static_cast<T>(v.get<std::int64_t>());
    return true;
  } else {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return false;
    out = v.get<T>();
    return true;
  }
}

Result<FrontendDiagnostic> parse_diagnostic(const nlohmann::json& v) {
  static const char* keys[] = {"reason",      "revision",    "suspended",  "expanded",     "menuOpen",   "renderVisible",
                               "backgroundPresent", "panelInViewport", "width", "height", "panelWidth", "panelHeight",
                               "panelLeft", "panelTop", "opacityMilli", "motionMilli"};
  std::array<nlohmann::json, 16> f;
  if (v.is_array()) {
    if (v.size() < 16) return fail("the diagnostic needs sixteen values");
    for (std::size_t i = 0; i < 16; ++i) f[i] = v[i];
  } else if (v.is_object()) {
    for (std::size_t i = 0; i < 16; ++i) {
      auto it = v.find(keys[i]);
      if (it == v.end()) return fail(fmt::format("the diagnostic lacks {}", keys[i]));
      f[i] = *it;
    }
  } else {
    return fail("the diagnostic is not an object");
  }
  FrontendDiagnostic d;
  if (!f[0].is_string()) return fail("the diagnostic reason is not text");
  d.reason = f[0].get<std::string>();
  if (d.reason != "ready" && d.reason != "suspend" && d.reason != "resume" && d.reason != "settled")
    return fail("unknown diagnostic reason");
  bool* flags_out[] = {&d.suspended, &d.expanded, &d.menu_open, &d.render_visible, &d.background_present,
                       &d.panel_in_viewport};
  for (std::size_t i = 0; i < 6; ++i) {
    if (!f[2 + i].is_boolean()) return fail(fmt::format("{} is not a boolean", keys[2 + i]));
    *flags_out[i] = f[2 + i].get<bool>();
  }
  std::int64_t* ints[] = {&d.width, &d.height, &d.panel_width, &d.panel_height, &d.panel_left, &d.panel_top};
  bool ok = read_integer(f[1], d.revision) && read_integer(f[14], d.opacity_milli) && d.opacity_milli <= 0xffff &&
            read_integer(f[15], d.motion_milli);
  for (std::size_t i = 0; i < 6 && ok; ++i) ok = read_integer(f[8 + i], *ints[i]);
  if (!ok) return fail("a diagnostic number is not an integer in range");
  return d;
}

}  // namespace

bool plausible(const FrontendDiagnostic& d) {
  auto in = [](std::int64_t v, std::int64_t lo, std::int64_t hi) { return lo <= v && v <= hi; };
  return d.revision <= 1'000'000'000'000ULL && in(d.width, 0, 10000) && in(d.height, 0, 10000) &&
         in(d.panel_width, 0, 10000) && in(d.panel_height, 0, 10000) && in(d.panel_left, -10000, 10000) &&
         in(d.panel_top, -10000, 10000) && d.opacity_milli <= 1000 && in(d.motion_milli, -100, 1100);
}

Result<MotionSnapshot> parse_motion_snapshot(const nlohmann::json& v) {
  static const char* keys[] = {"progress", "velocity", "target", "revision", "buttonCount", "diagnostic"};
  std::array<std::optional<nlohmann::json>, 6> f;
  if (v.is_array()) {
    if (v.size() < 4) return fail("the snapshot needs progress, velocity, target and revision");
    for (std::size_t i = 0; i < std::min<std::size_t>(6, v.size()); ++i) f[i] = v[i];
  } else if (v.is_object()) {
    for (std::size_t i = 0; i < 6; ++i)
      if (auto it = v.find(keys[i]); it != v.end()) f[i] = *it;
  } else {
    return fail("the snapshot is not an object");
  }
  MotionSnapshot s;
  for (std::size_t i = 0; i < 3; ++i)
    if (!f[i] || !f[i]->is_number()) return fail(fmt::format("the snapshot's {} is not a number", keys[i]));
  s.progress = f[0]->get<double>();
  s.velocity = f[1]->get<double>();
  s.target = f[2]->get<double>();
  if (!f[3] || !read_integer(*f[3], s.revision)) return fail("the snapshot's revision is not an unsigned integer");
  if (f[4] && !f[4]->is_null() && !read_integer(*f[4], s.button_count))
    return fail("the snapshot's buttonCount is not an unsigned integer");
  if (f[5] && !f[5]->is_null()) s.diagnostic = PARLINO_TRY(parse_diagnostic(*f[5]));
  return s;
}

bool native_hover_contains(std::uint64_t buttons, const std::optional<MenuRects>& menu, double x, double y,
                           double width, double height, double e) {
  if (!(x >= 0) || !(y >= 0) || x > width || y > height) return false;
  if (width <= 129 || height <= 71) return in_pill(x, y, width / 2, height - 12);
  if (in_pill(x, y, 110, height - 14)) return true;
  const Shape s = shape_of(buttons, height, e);
  if (s.bh > 0 && s.whole > 0) {
    const double left = s.cx - s.bw / 2;
    if (in_rounded_box(x, y, left + s.whole / 2, s.cy, s.whole / 2, s.hh, radius(s, e, s.whole))) return true;
  }
  return menu && native_menu_hover(*menu, x, y);
}

bool native_menu_hover(const MenuRects& m, double x, double y) {
  if (in_present(m.menu, x, y) || in_present(m.submenu, x, y) || in_present(m.bridge, x, y)) return true;
  auto c = corridor(m);
  return c && point_in_dock_rect(*c, x, y);
}

bool native_tail_menu_hover(std::uint64_t buttons, double x, double y, double height, double e) {
  if (!(e > 0)) return false;
  const Shape s = shape_of(buttons, height, e);
  e = std::clamp(e, 0.0, 1.0);
  bool outside = true;
  if (std::isfinite(x) && std::isfinite(y)) {
    if (in_pill(x, y, 110, height - 14))
      outside = false;
    else if (s.bw > 0)
      outside = !in_rounded_box(x, y, s.cx, s.cy, s.bw / 2, s.hh, radius(s, e, s.bw));
  }
  const double dy = y - s.cy;
  if (!(std::fabs(dy) <= s.hh)) return false;
  const double k = s.bh / 36;
  const double dx = x - (s.cx + s.bw / 2 - s.hh);
  if (!(dx >= 18 * k) || dx > 35.314 * k) return false;
  if (dx <= 35.314 * k - s.hh) return outside;
  const double ex = dx - (35.314 * k - s.hh);
  return ex * ex + dy * dy <= s.hh * s.hh ? outside : false;
}

void start_hover_polling(const shell::App& app) {
  auto& h = hover_shared();
  {
    std::lock_guard lock(h.app_mutex);
    h.app = app;
  }
  if (!claim_hover_polling()) return;
  h.near.store(true);
  auto task = [](shell::App app) -> rt::Task<void> {
    auto& h = hover_shared();
    for (;;) {
      if (!h.near.load()) co_await h.entered.wait();
      co_await rt::sleep(kHoverPollPeriod);
      if (!h.near.load() || h.pending.exchange(true)) continue;
      const bool posted = app.post([app] {
        hover_shared().pending.store(false);
        if (auto window = app.window(kWindowLabel)) poll_native_hover(app, *window);
      });
      if (!posted) {
        h.pending.store(false);
        co_return;
      }
    }
  };
  (void)rt::spawn(task(app));
}

void recheck_pointer() {
  auto& h = hover_shared();
  h.near.store(true);
  h.entered.notify();
}

namespace {

// The pointer over the dock window in its logical pixels, the window's logical size and the
// expansion the page last reported; none when a query fails.
struct PointerOnDock {
  double x, y, width, height, e;
};
std::optional<PointerOnDock> pointer_on_dock(const shell::App& app, const shell::Window& window) {
  auto cursor = app.cursor_position();
  auto scale = window.scale_factor();
  auto size = window.inner_size();
  auto inner = window.inner_position();
  if (!cursor || !scale || !size || !inner || !(*scale > 0)) return std::nullopt;
  PointerOnDock p{(cursor->x - inner->x) / *scale, (cursor->y - inner->y) / *scale, size->width / *scale,
                  size->height / *scale, 0};
  std::lock_guard lock(hover_shared().motion_mutex);
  const auto& m = hover_shared().motion;
  p.e = m ? m->progress : (flags().native_expanded ? 1.0 : 0.0);
  return p;
}

}  // namespace

void poll_native_hover(const shell::App& app, shell::Window& window) {
  auto& near = hover_shared().near;
  if (!presented()) {
    near.store(false);
    return publish_native_hover(false, false, false);
  }
  auto visible = window.is_visible();
  if (!visible) return;
  if (!*visible) {
    near.store(false);
    return publish_native_hover(false, false, false);
  }
  // Between two geometries the window's size and place belong to neither: the pointer on the pill
  // would be seen outside it.
  if (geometry_settling(window)) return;
  const auto p = pointer_on_dock(app, window);
  if (!p) return;
  near.store(p->x >= 0 && p->y >= 0 && p->x <= p->width && p->y <= p->height);
  std::optional<MenuRects> rects;
  if (flags().menu_open) rects = menu_rects();
  const std::uint64_t n = flags().button_count;
  const bool hovered = native_hover_contains(n, rects, p->x, p->y, p->width, p->height, p->e);
  const bool menu = rects && native_menu_hover(*rects, p->x, p->y);
  const bool tail = native_tail_menu_hover(n, p->x, p->y, p->height, p->e);
  publish_native_hover(hovered, tail, menu);
}

void on_screen_press(const shell::App& app, const shell::Window& window) {
  if (!flags().menu_open || !presented()) return;
  const auto p = pointer_on_dock(app, window);
  if (!p) return;
  // A press on the pill, the panel or the menu reaches the page itself.
  const auto rects = menu_rects();
  if (native_hover_contains(flags().button_count, std::nullopt, p->x, p->y, p->width, p->height, p->e) ||
      in_present(rects.menu, p->x, p->y) || in_present(rects.submenu, p->x, p->y))
    return;
  if (auto sent = app.emit_to(kWindowLabel, kOutsidePressEvent, nullptr); !sent)
    log::warn(kTarget, "failed to close the Quick Dock menu", {{"error", sent.error().message()}});
}

void publish_native_hover(bool hovered, bool tail, bool menu) {
  auto& h = hover_shared();
  std::optional<shell::App> app;
  {
    std::lock_guard lock(h.app_mutex);
    app = h.app;
  }
  if (!app) return;
  const bool dock = presented();
  nlohmann::json payload{{"hovered", dock && hovered},
                         {"tailHovered", dock && hovered && tail},
                         {"menuHovered", dock && hovered && menu},
                         {"generation", flags().layout_generation}};
  std::lock_guard lock(h.last_mutex);
  const auto now = rt::Clock::now();
  if (h.last && h.last->first == payload && now - h.last->second < kHoverHeartbeat) return;
  if (auto sent = app->emit(kNativeHoverEvent, payload); !sent) return;
  h.last = std::make_pair(std::move(payload), now);
}

void drop_motion_snapshot() {
  std::lock_guard lock(hover_shared().motion_mutex);
  hover_shared().motion.reset();
}

Result<void> motion_snapshot(const shell::Window& caller, const MotionSnapshot& s) {
  if (caller.label() != kWindowLabel) return fail("Quick Dock motion is restricted to its own window");
  if (!std::isfinite(s.progress) || s.progress < -0.1 || s.progress > 1.1 || !std::isfinite(s.velocity) ||
      std::fabs(s.velocity) > 100 || (s.target != 0 && s.target != 1) || s.button_count < 3 || s.button_count > 5)
    return fail("Invalid Quick Dock motion snapshot");
  if (s.diagnostic && plausible(*s.diagnostic) && s.diagnostic->reason == "ready") queue_prepared_dock_show();
  std::lock_guard lock(hover_shared().motion_mutex);
  auto& cached = hover_shared().motion;
  if (!cached || cached->revision < s.revision) cached = s;
  return {};
}

}  // namespace parlino::quick_dock
