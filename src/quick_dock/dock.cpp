/*
 * Decides whether the dock's window exists, is on screen and how large it is, from a set of
 * process-wide flags. Setters store a flag and post show_after_voice_on_main, which reads the
 * flags afresh and destroys, hides, creates or shows the window. A window is shown once
 * queue_prepared_dock_show has marked its page ready. Hiding is announced to the page first and
 * carried out after a delay, unless the presence epoch has moved by then. Calls from the page
 * carry a layout generation, and one with an outdated generation changes nothing and gets the
 * current layout back.
 */
#include "quick_dock/dock.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <fmt/format.h>

#include "core/log.h"
#include "core/runtime.h"
#include "diagnostics/capsule_timing.h"
#include "history/settings.h"
#include "keyboard/bridge.h"
#include "locale/locale.h"
#include "quick_dock/hover.h"
#include "quick_dock/capsule_slot.h"

namespace parlino::quick_dock {

namespace {

using shell::round_px;

// One per process: the dock's flags and counters.
struct State {
  std::atomic<bool> authenticated{false};
  std::atomic<bool> enabled{true};
  // Stays set until set_enabled turns the dock on or forget_flags runs; no timer clears it.
  std::atomic<bool> session_hidden{false};
  std::atomic<bool> temporarily_hidden{false};
  // Grows with each call that changes enabled or hides the dock, so that the timer of
  // hide_for_duration can tell it was overtaken.
  std::atomic<std::uint64_t> visibility_revision{0};
  // Stays true through the hide delay and turns false when the window is really hidden or
  // destroyed.
  std::atomic<bool> native_visible{false};
  std::atomic<bool> native_expanded{false};
  std::atomic<bool> menu_open{false};
  // Belongs to the current window: cleared when one is created, lost or destroyed, set by
  // queue_prepared_dock_show.
  std::atomic<bool> frontend_ready{false};
  std::atomic<std::uint64_t> button_count{3};
  // Names the page state that set_expanded and set_menu_open may act on; reset_expansion raises it
  // to invalidate calls already under way.
  std::atomic<std::uint64_t> layout_generation{1};
  std::atomic<std::uint64_t> layout_revision{0};
  // Raised by each "in" or "out" announcement; a delayed hide or destroy runs only if it still
  // finds its own value.
  std::atomic<std::uint64_t> presence_epoch{0};
  std::atomic<bool> geometry_watchdog_started{false};
  std::atomic<bool> geometry_reconcile_pending{false};
  std::atomic<bool> native_hover_started{false};
};
State& state() {
  static State s;
  return s;
}

// Each mutex guards the member declared after it, so a layout being published does not block a
// reader of the menu's rectangles.
struct DockShared {
  std::mutex app_mutex;
  std::optional<shell::App> app;
  std::mutex layout_mutex;
  std::optional<DockLayout> last_layout;
  std::mutex menu_mutex;
  MenuRects menu;
  // The geometry last asked of the window and when.
  std::mutex asked_mutex;
  std::optional<std::pair<Placement, rt::Clock::time_point>> asked;
};
DockShared& dock_shared() {
  static DockShared s;
  return s;
}

// Returns a copy, so the lock is free again before the caller posts to the app.
std::optional<shell::App> attached_app() {
  std::lock_guard lock(dock_shared().app_mutex);
  return dock_shared().app;
}

Error loop_gone(std::string_view context) { return Error(kEventLoopGone).context(std::string(context)); }

std::optional<shell::Window> dock_window(const shell::App& app) { return app.window(kWindowLabel); }

// Configures the window as an overlay that never takes the focus.
Result<void> configure_passive_overlay(shell::Window& window) {
  PARLINO_TRY(window.set_focusable(false));
  PARLINO_TRY(window.set_always_on_top(true));
  return window.set_overlay_hints();
}

// On screen, above the others, without taking the focus.
Result<void> order_front(shell::Window& window) {
  PARLINO_TRY(configure_passive_overlay(window));
  return window.raise_without_focus();
}

// The flag answers without a window query. When it is clear the window itself is asked, and a
// failed query counts as not visible.
bool visible_now(shell::Window& window) {
  if (state().native_visible.load()) return true;
  auto visible = window.is_visible();
  return visible && *visible;
}

// The screen's presses are watched while the menu is open: the page cannot see one outside the
// dock, which must close the menu.
void watch_presses_while_open(const shell::App& app) {
  auto window = dock_window(app);
  if (!window) return;
  const bool open = state().menu_open.load();
  // A failure matters while the menu is open, since presses outside would then go unnoticed; a
  // failure to stop watching is passed over.
  if (auto watched = window->watch_screen_presses(open); !watched && open)
    log::warn(kTarget, "failed to watch presses outside the Quick Dock menu", {{"error", watched.error().message()}});
}

// Collapses the dock's page state: a new generation when asked, nothing expanded, no menu.
void reset_expansion(const shell::App& app, bool new_generation) {
  if (new_generation) ++state().layout_generation;
  state().native_expanded.store(false);
  state().menu_open.store(false);
  clear_menu_rects();
  watch_presses_while_open(app);
}

// The monitor the window is on, else the primary one; none when neither is known.
Result<std::optional<shell::Monitor>> dock_monitor(const shell::App& app, shell::Window& window) {
  // Both queries must succeed: an error in either one is returned even if the other named a
  // monitor.
  auto current = PARLINO_TRY(window.current_monitor());
  auto primary = PARLINO_TRY(app.primary_monitor());
  return current ? current : primary;
}

// Runs `job` on the main thread after `delay`, unless the presence epoch moved from `epoch`.
void after_presence(const shell::App& app, std::uint64_t epoch, std::move_only_function<void(shell::App&)> job) {
  // The coroutine gets its values as parameters, which live in its frame. Captures would belong to
  // the closure, which is gone once this function returns while the task is still asleep.
  auto task = [](shell::App app, std::uint64_t epoch,
                 std::move_only_function<void(shell::App&)> job) -> rt::Task<void> {
    co_await rt::sleep(kHideDelay);
    (void)app.post([app, epoch, job = std::move(job)]() mutable {
      // Checked on the main thread just before the job, so an announcement made during the delay
      // or while the job was queued still cancels it.
      if (state().presence_epoch.load() == epoch) job(app);
    });
  };
  (void)rt::spawn(task(app, epoch, std::move(job)));
}

// Whether the placement the dock's monitor asks for differs from the last one asked: a few reads
// of cached monitor state, where a reconcile costs dozens of X round trips. Moves and resizes of
// the window reconcile through its own events.
bool placement_moved(const shell::App& app, shell::Window& window) {
  auto monitor = dock_monitor(app, window);
  // An unknown monitor counts as moved and leaves the decision to the reconcile.
  if (!monitor || !*monitor) return true;
  const auto p = placement((*monitor)->work_area, (*monitor)->scale, state().native_expanded.load(),
                           state().button_count.load());
  std::lock_guard lock(dock_shared().asked_mutex);
  return !dock_shared().asked || dock_shared().asked->first != p;
}

void start_geometry_watchdog(const shell::App& app) {
  auto task = [](shell::App app) -> rt::Task<void> {
    // Shared by the loop and the posted job, because the job may run after the loop has gone on.
    // If the job finds no window after the check below, the loop ends one period later.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    for (;;) {
      co_await rt::sleep(kWatchdogPeriod);
      const bool posted = app.post([app, stop] {
        auto window = dock_window(app);
        if (!window) {
          // Lets create start a new watchdog along with the next window.
          state().geometry_watchdog_started.store(false);
          stop->store(true);
          return;
        }
        if (presented() && placement_moved(app, *window)) queue_geometry_reconcile(app, "watchdog");
      });
      if (!posted) {
        state().geometry_watchdog_started.store(false);
        co_return;
      }
      if (stop->load()) co_return;
    }
  };
  (void)rt::spawn(task(app));
}

std::string position_text(const Result<shell::Position>& p) {
  return p ? fmt::format("{},{}", p->x, p->y) : std::string("unknown");
}

// Two failed reads count as equal, one failed read as a difference.
bool same_position(const Result<shell::Position>& a, const Result<shell::Position>& b) {
  if (bool(a) != bool(b)) return false;
  return !a || *a == *b;
}

// Whether the window has the placement's size and place, within the rounding of a logical pixel;
// none when a query fails.
std::optional<bool> at_placement(const shell::Window& window, const Placement& p) {
  const auto scale = window.scale_factor();
  const auto size = window.inner_size();
  const auto at = window.outer_position();
  if (!scale || !size || !at) return std::nullopt;
  // The comparison is strict: at scale 1 the values must match exactly, at scale 2 a difference of
  // 1 pixel passes and one of 2 does not.
  auto near = [tolerance = std::max(1.0, *scale)](int a, int b) { return std::abs(a - b) < tolerance; };
  return near(size->width, p.width) && near(size->height, p.height) && near(at->x, p.x) && near(at->y, p.y);
}

}  // namespace

Flags flags() {
  const auto& f = state();
  return {f.enabled.load(),         f.session_hidden.load(),    f.temporarily_hidden.load(),
          f.native_visible.load(),  f.native_expanded.load(),   f.menu_open.load(),
          f.button_count.load(),    f.layout_generation.load(), f.presence_epoch.load()};
}

// exchange returns the earlier value, so one caller gets true and later ones get false until
// forget_flags clears the claim.
bool claim_hover_polling() { return !state().native_hover_started.exchange(true); }

// The revision, generation and epoch counters are left alone: setting them back could make a value
// held by a sleeping task or the page match again.
void forget_flags() {
  auto& f = state();
  f.authenticated = false;
  f.enabled = true;
  f.session_hidden = false;
  f.temporarily_hidden = false;
  f.native_visible = false;
  f.native_expanded = false;
  f.menu_open = false;
  f.frontend_ready = false;
  f.button_count = 3;
  f.geometry_watchdog_started = false;
  f.geometry_reconcile_pending = false;
  f.native_hover_started = false;
}

bool allowed() {
  const auto& f = state();
  return f.authenticated.load() && f.enabled.load() && !f.session_hidden.load() && !f.temporarily_hidden.load();
}

// Either flag is enough: voice_bar can outlast the session, as it is cleared when the capsule's
// window is ordered out.
bool voice_holds_dock() {
  const auto slot = quick_dock::capsule_slot::slot();
  return slot.voice_in_progress || slot.voice_bar;
}

bool presented() { return allowed() && state().native_visible.load() && !voice_holds_dock(); }

nlohmann::json to_json(const DockLayout& l) {
  return nlohmann::json{{"width", l.width},
                        {"height", l.height},
                        {"scale", l.scale},
                        {"generation", l.generation},
                        {"revision", l.revision},
                        {"visibleBounds",
                         {{"left", l.visible_bounds.left},
                          {"top", l.visible_bounds.top},
                          {"right", l.visible_bounds.right},
                          {"bottom", l.visible_bounds.bottom}}}};
}

// Accepts an array in the order left, top, width, height, or an object with those keys; null means
// that no rectangle was given. Signs and ranges are not looked at here but in validate_menu_rect.
Result<std::optional<DockRect>> parse_dock_rect(const nlohmann::json& v) {
  if (v.is_null()) return std::optional<DockRect>();
  std::array<double, 4> n{};
  if (v.is_array()) {
    if (v.size() != 4) return fail("a Quick Dock rectangle needs four numbers");
    for (std::size_t i = 0; i < 4; ++i) {
      if (!v[i].is_number()) return fail("a Quick Dock rectangle needs four numbers");
      n[i] = v[i].get<double>();
    }
  } else if (v.is_object()) {
    const char* keys[] = {"left", "top", "width", "height"};
    for (std::size_t i = 0; i < 4; ++i) {
      auto it = v.find(keys[i]);
      if (it == v.end() || !it->is_number()) return fail("a Quick Dock rectangle needs left, top, width and height");
      n[i] = it->get<double>();
    }
  } else {
    return fail("a Quick Dock rectangle needs left, top, width and height");
  }
  return std::optional<DockRect>(DockRect{n[0], n[1], n[2], n[3]});
}

MenuRects menu_rects() {
  std::lock_guard lock(dock_shared().menu_mutex);
  return dock_shared().menu;
}

void clear_menu_rects() {
  std::lock_guard lock(dock_shared().menu_mutex);
  dock_shared().menu = MenuRects{};
}

Placement placement(const shell::Rect& work, double s, bool expanded, std::uint64_t buttons) {
  // The subtraction is unsigned and would wrap below 3, hence the test. Five buttons give 2 extra
  // and an expanded width of 780 + 104 = 884.
  const std::uint64_t extra = buttons > 3 ? buttons - 3 : 0;
  const double width = expanded ? 780.0 + 52.0 * static_cast<double>(extra) : 128.0;
  const double height = expanded ? 500.0 : 70.0;
  Placement p;
  p.width = round_px(width * s);
  p.height = round_px(height * s);
  const int centre = work.x + work.width / 2;
  const int bottom = work.y + work.height;
  // The pill's centre must not move when the dock expands. In a work area of 1920 by 1040 at scale
  // 1 the collapsed window gets x = 960 - 64 = 896 and y = 1040 - 10 - 62 = 968. The expanded one
  // gets x = 850 and y = 540, and 110 pixels into it is again 960.
  if (expanded) {
    p.x = centre - round_px(110 * s);
    p.y = bottom - round_px(21 * s) - round_px(479 * s);
  } else {
    p.x = centre - p.width / 2;
    p.y = bottom - round_px(10 * s) - round_px(62 * s);
  }
  return p;
}

// The part of the window inside the work area, in logical pixels from the window's corner. A
// window reaching 20 physical pixels past the left edge at scale 2 gets left = 10; an edge beyond
// the window is cut to its width or height.
DockBounds visible_bounds(const shell::Rect& work, shell::Position inner, double width, double height, double scale) {
  auto clamp = [](double v, double hi) { return std::clamp(v, 0.0, hi); };
  return DockBounds{clamp((work.x - inner.x) / scale, width), clamp((work.y - inner.y) / scale, height),
                    clamp((work.x + work.width - inner.x) / scale, width),
                    clamp((work.y + work.height - inner.y) / scale, height)};
}

Result<void> validate_menu_rect(const DockRect& r, const DockLayout& layout, double max_width, double max_height) {
  // One physical pixel in logical units, the slack for rounding: at scale 2 it is 0.5, so a width
  // of 280.5 still passes a limit of 280.
  const double e = 1.0 / layout.scale;
  const auto& b = layout.visible_bounds;
  const bool finite = std::isfinite(r.left) && std::isfinite(r.top) && std::isfinite(r.width) && std::isfinite(r.height);
  if (finite && r.width > 0 && r.height > 0 && r.width <= max_width + e && r.height <= max_height + e &&
      r.left >= b.left - e && r.top >= b.top - e && r.left + r.width <= b.right + e && r.top + r.height <= b.bottom + e)
    return {};
  return fail("Quick Dock menu rectangle is outside its visible layout");
}

bool point_in_dock_rect(const DockRect& r, double x, double y) {
  // Written as a negated comparison so that a NaN width or height is refused as well as zero and
  // negative ones.
  if (!std::isfinite(x) || !std::isfinite(y) || !(r.width > 0) || !(r.height > 0)) return false;
  return r.left <= x && x <= r.left + r.width && r.top <= y && y <= r.top + r.height;
}

// Remembers the app for queue_voice_visibility and queue_prepared_dock_show, which are called
// without one.
void attach(const shell::App& app) {
  std::lock_guard lock(dock_shared().app_mutex);
  dock_shared().app = app;
}

Result<void> create(const shell::App& app) {
  attach(app);
  auto& f = state();
  // A dock that may not be shown is not an error: the call succeeds without a window, and a later
  // change of the flags comes back here through show_after_voice_on_main.
  if (!allowed()) {
    log::info(kTarget, "capsule create skipped — visibility not allowed",
              {{"operation", "capsule_visibility"},
               {"capsule_reason", "create_skipped"},
               {"capsule_authenticated", f.authenticated.load()},
               {"capsule_enabled", f.enabled.load()},
               {"capsule_session_hidden", f.session_hidden.load()},
               {"capsule_temporary_hidden", f.temporarily_hidden.load()}});
    return {};
  }
  // The generation is kept here; show_after_voice_on_main raises it when it finds a window already
  // there.
  reset_expansion(app, false);
  auto window = dock_window(app);
  if (!window) {
    // The new page has not reported yet, so the visibility call further down leaves a new window
    // unshown until queue_prepared_dock_show runs.
    f.frontend_ready.store(false);
    std::string title = locale::format("native.window.quick_dock");
    if (title.empty()) title = "Parlino";
    auto created =
        app.create_window(shell::overlay_window_options(std::string(kWindowLabel), std::string(kPage), std::move(title), {128, 70}));
    if (!created) return fail(std::move(created.error()).context(std::string("failed to create Quick Dock")));
    window = *created;
    {
      std::lock_guard lock(dock_shared().asked_mutex);
      dock_shared().asked.reset();  // asked of the window before
    }
    (void)window->set_background_color(shell::Rgba{0, 0, 0, 0});
    PARLINO_TRY(keyboard::webview::install(*window));
    if (auto configured = configure_passive_overlay(*window); !configured)
      log::warn(kTarget, "failed to configure Quick Dock overlay policy", {{"error", configured.error().message()}});
  }
  // exchange lets one watchdog run at a time, also when create is called again for an existing
  // window.
  if (!f.geometry_watchdog_started.exchange(true)) start_geometry_watchdog(app);
  PARLINO_TRY(resize_and_position(app, *window, false));
  PARLINO_TRY(set_visibility_without_activation(app, *window, allowed() && !voice_holds_dock()));
  start_hover_polling(app);
  return {};
}

Result<void> set_enabled(const shell::App& app, bool enabled) {
  attach(app);
  auto& f = state();
  f.enabled.store(enabled);
  // Turning the dock on overrides both kinds of hiding. Turning it off leaves them as they are.
  if (enabled) {
    f.session_hidden.store(false);
    f.temporarily_hidden.store(false);
  }
  // Makes a sleeping restore of hide_for_duration give up.
  ++f.visibility_revision;
  if (!app.post([app] { show_after_voice_on_main(app); }))
    return fail(loop_gone("failed to queue Quick Dock enabled state"));
  return {};
}

Result<void> set_buttons(const shell::App& app) {
  static const std::vector<std::string> kButtons{"assistant", "voice", "translation"};
  PARLINO_TRY(history::validate_quick_dock_buttons(kButtons));
  // Stored before posting because the job reads the count when it computes the size. If the post
  // fails the old count is put back; otherwise the next call would see an equal count and return
  // without applying it.
  const std::uint64_t previous = state().button_count.exchange(kButtons.size());
  if (previous == kButtons.size()) return {};
  const bool posted = app.post([app] {
    auto window = dock_window(app);
    if (!window) return;
    if (auto r = resize_and_position(app, *window, state().native_expanded.load()); !r)
      log::warn(kTarget, "failed to apply Quick Dock button geometry", {{"error", r.error().message()}});
    // Forced, so the page gets a layout even when nothing in it changed.
    if (auto r = publish_layout(app, *window, true); !r)
      log::warn(kTarget, "failed to publish Quick Dock button geometry", {{"error", r.error().message()}});
  });
  if (!posted) {
    state().button_count.store(previous);
    return fail(loop_gone("failed to queue Quick Dock button layout"));
  }
  return {};
}

void set_signed_in(const shell::App& app, bool signed_in) {
  attach(app);
  // Repeating the current value posts nothing, so it does not collapse an expanded dock.
  if (state().authenticated.exchange(signed_in) == signed_in) return;
  (void)app.post([app] { show_after_voice_on_main(app); });
}

void destroy_on_main(const shell::App& app) {
  reset_expansion(app, true);
  auto window = dock_window(app);
  if (!window) return;
  // With nothing on screen there is no exit to wait for. Otherwise the page is told "out" and the
  // window is destroyed after the delay, unless the dock was announced again meanwhile.
  if (!visible_now(*window)) return finish_destroy(app);
  const std::uint64_t epoch = note_dock_presence(app, "out");
  after_presence(app, epoch, [](shell::App& app) { finish_destroy(app); });
}

void on_window_lost(const shell::App& app, shell::Window window) {
  // The flags are cleared before the repost, so the replacement starts as not ready and not
  // visible.
  state().frontend_ready.store(false);
  state().native_visible.store(false);
  drop_motion_snapshot();
  (void)window.destroy();  // the window is gone already: this lets the handle go
  if (!app.post([app] { show_after_voice_on_main(app); }))
    log::warn(kTarget, "failed to queue the lost Quick Dock's new window", {{"error", kEventLoopGone}});
}

void finish_destroy(const shell::App& app) {
  auto window = dock_window(app);
  if (!window) {
    state().native_visible.store(false);
    return;
  }
  // The next window loads a page of its own, which has to report before it is shown.
  state().frontend_ready.store(false);
  drop_motion_snapshot();
  state().native_visible.store(false);
  if (auto closed = window->destroy(); !closed)
    log::warn(kTarget, "failed to close Quick Dock", {{"error", closed.error().message()}});
}

Result<void> resize_and_position(const shell::App& app, shell::Window& window, bool expanded) {
  auto monitor = PARLINO_TRY(dock_monitor(app, window));
  // Without a known monitor the window keeps its geometry and the call still succeeds.
  if (!monitor) return {};
  const auto p = placement(monitor->work_area, monitor->scale, expanded, state().button_count.load());
  {
    std::lock_guard lock(dock_shared().asked_mutex);
    // Recorded before the window calls, so that events they cause can already be compared with
    // what was asked.
    dock_shared().asked.emplace(p, rt::Clock::now());
  }
  PARLINO_TRY(window.set_inner_size({p.width, p.height}));
  return window.set_outer_position({p.x, p.y});
}

bool geometry_settling(const shell::Window& window) {
  std::optional<std::pair<Placement, rt::Clock::time_point>> asked;
  {
    std::lock_guard lock(dock_shared().asked_mutex);
    asked = dock_shared().asked;
  }
  // Past the settling time a difference is no longer put down to the request still being carried
  // out.
  if (!asked || rt::Clock::now() - asked->second >= kGeometrySettle) return false;
  // A failed query counts as having arrived, so it never reports settling.
  return !at_placement(window, asked->first).value_or(true);
}

Result<DockLayout> publish_layout(const shell::App& app, shell::Window& window, bool force) {
  auto& shared = dock_shared();
  // Held from the first reading until last_layout is stored, so that of two concurrent calls the
  // one with older readings cannot overwrite the newer. It is released before the event goes out.
  std::unique_lock lock(shared.layout_mutex);
  const double scale = PARLINO_TRY(window.scale_factor());
  const auto size = PARLINO_TRY(window.inner_size());
  const auto inner = PARLINO_TRY(window.inner_position());
  const auto current = PARLINO_TRY(window.current_monitor());
  const auto primary = PARLINO_TRY(app.primary_monitor());
  DockLayout layout;
  layout.scale = scale;
  layout.width = size.width / scale;
  layout.height = size.height / scale;
  const auto& monitor = current ? current : primary;
  layout.visible_bounds = monitor ? visible_bounds(monitor->work_area, inner, layout.width, layout.height, scale)
                                  : DockBounds{0, 0, layout.width, layout.height};
  auto& f = state();
  layout.generation = f.layout_generation.load();
  layout.revision = f.layout_revision.load();
  const auto& last = shared.last_layout;
  // Exact comparison: a NaN never equals itself, so it always counts as a change.
  const bool shape_changed = !last || last->width != layout.width || last->height != layout.height ||
                             last->scale != layout.scale || last->generation != layout.generation;
  if (shape_changed || layout.revision != last->revision || !(last->visible_bounds == layout.visible_bounds)) {
    // The revision rises when the layout differs from the last one, so the page can order what it
    // receives. A forced call without a change sends the same revision again; an unforced one
    // returns without an event.
    layout.revision = ++f.layout_revision;
  } else if (!force) {
    return layout;
  }
  shared.last_layout = layout;
  lock.unlock();
  PARLINO_TRY(app.emit(kLayoutEvent, to_json(layout)));
  return layout;
}

void queue_geometry_reconcile(const shell::App& app, std::string reason) {
  bool expected = false;
  // Requests made while one is pending are folded into it, and the reason logged is that of the
  // first.
  if (!state().geometry_reconcile_pending.compare_exchange_strong(expected, true)) return;
  auto task = [](shell::App app, std::string reason) -> rt::Task<void> {
    co_await rt::sleep(kReconcileDelay);
    const bool posted = app.post([app, reason] {
      // Cleared before the work, so a move or resize that arrives during or after it can queue
      // another pass.
      state().geometry_reconcile_pending.store(false);
      auto window = dock_window(app);
      if (!window) return;
      if (auto r = reconcile_geometry(app, *window, reason); !r)
        log::warn(kTarget, "failed to reconcile macOS Quick Dock geometry",
                  {{"error", r.error().message()}, {"reason", reason}});
    });
    if (!posted) {
      state().geometry_reconcile_pending.store(false);
      log::warn(kTarget, "failed to queue macOS Quick Dock geometry", {{"reason", reason}});
    }
  };
  (void)rt::spawn(task(app, std::move(reason)));
}

Result<void> reconcile_geometry(const shell::App& app, shell::Window& window, std::string_view reason) {
  if (!visible_now(window)) return {};
  const bool expanded = state().native_expanded.load();
  const auto before = window.outer_position();
  PARLINO_TRY(resize_and_position(app, window, expanded));
  (void)configure_passive_overlay(window);
  const auto after = window.outer_position();
  // Only a changed position is logged; a corrected size alone is not.
  if (!same_position(before, after))
    log::info(kTarget, "macOS Quick Dock geometry corrected",
              {{"reason", reason}, {"before", position_text(before)}, {"after", position_text(after)}, {"expanded", expanded}});
  (void)publish_layout(app, window, false);
  return {};
}

Result<DockLayout> set_expanded(const shell::App& app, const shell::Window& caller, bool expanded,
                                std::optional<std::uint64_t> generation) {
  if (caller.label() != kWindowLabel) return fail(kRestricted);
  shell::Window window = caller;
  // A call from before the last reset is answered with the current layout, from which the page
  // learns the new generation.
  if (!generation || *generation != state().layout_generation.load()) return publish_layout(app, window, false);
  bool effective = false;
  if (expanded && presented()) {
    // Set before the resize, so a reconcile that follows computes the expanded size too.
    state().native_expanded.store(true);
    effective = true;
  } else {
    // Collapsing at the page's own request keeps the generation, so its next call is still
    // accepted. An expansion asked for while the dock is not presented ends here as well.
    reset_expansion(app, false);
  }
  PARLINO_TRY(resize_and_position(app, window, effective));
  return publish_layout(app, window, false);
}

Result<DockLayout> set_menu_open(const shell::App& app, const shell::Window& caller, bool open,
                                 std::optional<DockRect> menu, std::optional<DockRect> submenu,
                                 std::optional<DockRect> bridge, std::optional<std::uint64_t> generation) {
  if (caller.label() != kWindowLabel) return fail(kRestricted);
  shell::Window window = caller;
  if (!generation || *generation != state().layout_generation.load()) return publish_layout(app, window, false);
  MenuRects rects;
  bool now_open = false;
  // A request to open that the dock cannot honour is treated as closing: the rectangles end up
  // empty and the flag clear.
  if (open && state().native_expanded.load() && presented()) {
    // Published first so that the rectangles are checked against the window's present bounds. A
    // rectangle that fails returns before anything is stored, and the earlier menu stays.
    const auto layout = PARLINO_TRY(publish_layout(app, window, false));
    if (!menu) return fail("Quick Dock menu rectangle is required");
    PARLINO_TRY(validate_menu_rect(*menu, layout, 280, 472));
    if (submenu) PARLINO_TRY(validate_menu_rect(*submenu, layout, 254, 472));
    if (bridge) PARLINO_TRY(validate_menu_rect(*bridge, layout, layout.width, layout.height));
    rects = MenuRects{menu, submenu, bridge};
    now_open = true;
  }
  {
    // The rectangles and the flag are written under one lock, so two calls cannot leave the
    // rectangles of one with the flag of the other.
    std::lock_guard lock(dock_shared().menu_mutex);
    dock_shared().menu = rects;
    state().menu_open.store(now_open);
  }
  watch_presses_while_open(app);
  return publish_layout(app, window, false);
}

// ---- visibility ----

std::uint64_t note_dock_presence(const shell::App& app, std::string_view phase) {
  // Raised before the event is sent, which cancels older delayed jobs even if sending fails. The
  // caller hands the value to after_presence.
  const std::uint64_t epoch = ++state().presence_epoch;
  if (auto sent = app.emit(kPresenceEvent, nlohmann::json(phase)); !sent)
    log::warn(kTarget, "failed to publish Quick Dock presence", {{"error", sent.error().message()}, {"phase", phase}});
  return epoch;
}

Result<void> set_visibility_without_activation(const shell::App& app, shell::Window& window, bool show) {
  if (show) {
    // Not an error: queue_prepared_dock_show makes this call again once the page is ready.
    if (!state().frontend_ready.load()) return {};
    PARLINO_TRY(order_front(window));
    state().native_visible.store(true);
    recheck_pointer();
    note_dock_presence(app, "in");
    return {};
  }
  // During the delay the window still counts as visible, so a second hide gets a new epoch,
  // cancels the first one's job and starts the delay over.
  if (!visible_now(window)) return {};
  const std::uint64_t epoch = note_dock_presence(app, "out");
  after_presence(app, epoch, [](shell::App& app) {
    // Looked up again because the window may have been destroyed during the delay.
    if (auto w = dock_window(app)) hide_dock_window(*w);
  });
  return {};
}

void hide_dock_window(shell::Window& window) {
  // Hover is withdrawn first, so it does not stay reported for a window that is off screen.
  publish_native_hover(false, false, false);
  (void)window.hide();
  state().native_visible.store(false);
}

Result<void> hide_for_session(const shell::App& app) {
  auto& f = state();
  f.session_hidden.store(true);
  // Clearing this and raising the revision both stop an earlier timed hide from bringing the dock
  // back during the session.
  f.temporarily_hidden.store(false);
  ++f.visibility_revision;
  if (!app.post([app] { destroy_on_main(app); })) return fail(loop_gone("failed to queue session Quick Dock hide"));
  return {};
}

Result<void> hide_for_duration(const shell::App& app, std::chrono::milliseconds duration) {
  auto& f = state();
  f.temporarily_hidden.store(true);
  const std::uint64_t revision = ++f.visibility_revision;
  if (!app.post([app] { destroy_on_main(app); })) return fail(loop_gone("failed to queue temporary Quick Dock hide"));
  auto restore = [](shell::App app, std::chrono::milliseconds duration, std::uint64_t revision) -> rt::Task<void> {
    co_await rt::sleep(duration);
    // A later change wins. If a second timed hide raises the revision from 1 to 2, the first timer
    // wakes, finds 2 and ends, and the dock returns after the second duration.
    if (state().visibility_revision.load() != revision) co_return;
    if (!state().temporarily_hidden.exchange(false)) co_return;
    if (!app.post([app] { show_after_voice_on_main(app); }))
      log::warn(kTarget, "failed to restore temporarily hidden Quick Dock", {{"error", kEventLoopGone}});
  };
  (void)rt::spawn(restore(app, duration, revision));
  return {};
}

void queue_voice_visibility(bool restore) {
  auto app = attached_app();
  if (!app) return;  // no dock was ever set up
  const bool posted = app->post([app = *app, restore] {
    // A restore checks the flags again on the main thread, so one overtaken by a new voice session
    // hides the dock instead of showing it.
    if (restore)
      show_after_voice_on_main(app);
    else
      hide_for_voice_on_main(app);
  });
  if (!posted) log::warn(kTarget, "failed to queue Quick Dock voice visibility", {{"error", kEventLoopGone}});
}

void hide_for_voice_on_main(const shell::App& app) {
  // The new generation makes the page's calls from before the voice session ineffective, so they
  // cannot expand the dock again while it is leaving.
  reset_expansion(app, true);
  (void)app.emit_to(kWindowLabel, kSuspendEvent, nullptr);
  if (auto window = dock_window(app)) {
    (void)resize_and_position(app, *window, false);
    (void)set_visibility_without_activation(app, *window, false);
  }
}

void show_after_voice_on_main(const shell::App& app) {
  // The order matters: a dock that is not allowed loses its window, while one that merely gives
  // way to voice keeps it for a quick return.
  if (!allowed()) return destroy_on_main(app);
  if (voice_holds_dock()) return hide_for_voice_on_main(app);
  auto window = dock_window(app);
  if (!window) {
    // create sizes the window and settles its visibility itself, so nothing is left to do after
    // it.
    if (auto created = create(app); !created)
      log::warn(kTarget, "failed to create Quick Dock", {{"error", created.error().message()}});
    return;
  }
  // The generation is raised before the forced publish below, which carries it to the page;
  // without that event the page's next calls would be refused as outdated.
  reset_expansion(app, true);
  (void)resize_and_position(app, *window, false);
  (void)publish_layout(app, *window, true);
  (void)app.emit_to(kWindowLabel, kResumeEvent, nullptr);
  // The window is in place but its page has not reported; queue_prepared_dock_show puts it on
  // screen later.
  if (!state().frontend_ready.load()) {
    diagnostics::capsule_stage("mini_capsule_shown");
    return;
  }
  if (auto shown = order_front(*window); !shown) {
    log::warn(kTarget, "failed to restore Quick Dock visibility",
              {{"operation", "capsule_visibility"}, {"error_site", "quick_dock_restore"}, {"error", shown.error().message()}});
    return;
  }
  // Set after the window was really raised, so a failure above does not make presented report a
  // dock that is not there.
  state().native_visible.store(true);
  recheck_pointer();
  note_dock_presence(app, "in");
  diagnostics::capsule_stage("mini_capsule_shown");
}

void queue_prepared_dock_show() {
  auto app = attached_app();
  if (!app) return;
  (void)app->post([app = *app] {
    auto window = dock_window(app);
    if (!window) return;
    // Stored even when the dock must stay away just now, so that a later show_after_voice_on_main
    // can show it without waiting for another report.
    state().frontend_ready.store(true);
    if (!allowed() || voice_holds_dock()) return;
    if (auto shown = set_visibility_without_activation(app, *window, true); !shown)
      log::warn(kTarget, "failed to show prepared Quick Dock", {{"error", shown.error().message()}});
  });
}

}  // namespace parlino::quick_dock
