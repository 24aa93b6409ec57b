// Windows of the desktop shell: creation options, events, and the handle through which the
// application works with one window. Copies of a handle refer to the same window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/ordered_json.h"

namespace parlino::shell {

// Members reach the pages in the order they were set.
using Json = OrderedJson;
using Job = std::move_only_function<void()>;

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Position {
  int x = 0;
  int y = 0;
  bool operator==(const Position&) const = default;
};

// A rectangle in the desktop's logical coordinates.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

// A monitor in physical pixels (logical points x scale).
struct Monitor {
  Rect frame;
  Rect work_area;  // the part that panels and docks leave free
  double scale = 1;
  bool operator==(const Monitor&) const = default;
};

// Rounds a pixel length half away from zero, saturating to 32 bits; a non-number gives 0.
int round_px(double v);

// Which monitor a card is placed on.
enum class MonitorChoice { UnderPointer, Primary };

struct WindowOptions {
  std::string label;
  std::string url;    // asset path of the page, e.g. "/index.html"
  std::string title;
  Size size{800, 600};
  std::optional<Size> min_size;
  std::optional<Position> position;  // none: centred when `center`, else placed by the system
  bool center = false;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool transparent_title_bar = false;  // macOS title-bar style; no GTK counterpart
  bool shadow = true;                  // drawn by the window manager on Linux
  bool always_on_top = false;
  bool focusable = true;  // false: the window never takes keyboard focus
  // A left press moved past the desktop's drag threshold moves the window; clicks still reach the page.
  bool movable_by_background = false;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;  // false: no close button; close requests still reach the handler
  bool background_throttling = true;
  bool drag_drop = true;  // native file drops; off leaves drops to the page
};

// The options every overlay starts from (the voice bar, the quick dock, the toasts, the dictionary
// notice, the answer card): created hidden; undecorated, transparent and without shadow; of a fixed
// size, without minimize or maximize; kept above the other windows and never focused. A caller
// changes what differs for its window.
WindowOptions overlay_window_options(std::string label, std::string url, std::string title, Size size);

enum class Theme { Light, Dark };

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

// Handed to the window-event callback by reference: the callback's prevent_close() must reach the
// backend that asked, so an event is never copied.
struct WindowEvent {
  // PointerCrossing: the mouse pointer may have come into or left the part of the window that takes
  // the mouse: it crossed the window's edge, the window was mapped, or that part changed (the X
  // server reports no crossing for a window mapped or reshaped under a resting pointer).
  // ScreenPress: a mouse button was pressed anywhere on the screen while the window watches the
  // screen's presses (the press goes on to wherever it was meant for).
  // Lost: another client (the window manager, XDestroyWindow) destroyed a floating window. The
  // handle stays: the window is made again, hidden, with its page loaded anew, at the next show or
  // placement, and at once when it was shown; a handler that destroys the handle ends it instead.
  enum class Kind {
    Focused,
    CloseRequested,
    Destroyed,
    Resized,
    Moved,
    ScaleFactorChanged,
    ThemeChanged,
    PointerCrossing,
    ScreenPress,
    Lost
  };
  explicit WindowEvent(Kind k) : kind(k) {}
  WindowEvent(const WindowEvent&) = delete;
  WindowEvent& operator=(const WindowEvent&) = delete;
  static WindowEvent focus(bool gained) { return WindowEvent(Kind::Focused, gained, Theme::Light); }
  static WindowEvent theme_changed(Theme t) { return WindowEvent(Kind::ThemeChanged, false, t); }

  Kind kind;
  bool focused = false;        // Focused: gained (true) or lost
  Theme theme = Theme::Light;  // ThemeChanged: the new system theme

  // CloseRequested: the handler keeps the window open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEvent(Kind k, bool gained, Theme t) : kind(k), focused(gained), theme(t) {}
  bool close_prevented_ = false;
};

enum class PageLoadPhase { Started, Finished };

// What a backend implements for one window. Operations other than label(), url() and
// queue_on_main() must be called on the main thread.
class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  virtual const std::string& label() const = 0;
  virtual std::string url() const = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> focus() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> close() = 0;  // asks, as the close button does: the close handler may prevent it
  virtual Result<void> destroy() = 0;
  virtual Result<void> set_title(std::string_view title) = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_focused() const = 0;
  // The window's number in the windowing system (an XID on GTK, made at the first question for a
  // window not yet shown; a stable non-zero number headless); 0 on a display without one.
  virtual Result<std::uint64_t> native_id() const = 0;
  virtual Result<Theme> theme() const = 0;  // the window's effective theme
  // None: the window follows the system theme.
  virtual Result<void> set_theme(std::optional<Theme> theme) = 0;
  // The colour behind the page, of the window and of its web view.
  virtual Result<void> set_background_color(Rgba color) = 0;
  virtual Result<void> navigate(std::string_view url) = 0;  // refused for any other origin
  virtual Result<void> eval(std::string script) = 0;
  virtual bool queue_on_main(Job job) = 0;
  // Any thread: whether the page now shown has a listener for `event`; none where the backend
  // cannot tell (a page is then taken to listen).
  virtual std::optional<bool> page_listens(std::string_view event) const {
    (void)event;
    return std::nullopt;
  }
  // Window operations of the built-in commands; a backend without them refuses.
  virtual Result<void> toggle_maximize() { return fail("this window cannot be maximized"); }
  virtual Result<bool> is_maximized() const { return fail("this window cannot be maximized"); }
  // Moves the window with the pointer from the web view's last button press.
  virtual Result<void> start_dragging() { return fail("this window cannot be dragged"); }
  // Moves the window's top-left corner; the work area of a monitor of the window's display
  // (none when the display has no such monitor).
  virtual Result<void> set_position(Position) { return fail("this window cannot be moved"); }
  virtual Result<std::optional<Rect>> monitor_work_area(MonitorChoice) const { return std::optional<Rect>(); }

  // Geometry in physical pixels: the inner (content) and outer (frame) rectangles, and the scale
  // between points and pixels; the monitor the window is on (none while it is on none).
  virtual Result<double> scale_factor() const { return fail("this window has no geometry"); }
  virtual Result<Position> inner_position() const { return fail("this window has no geometry"); }
  virtual Result<Position> outer_position() const { return fail("this window has no geometry"); }
  virtual Result<Size> inner_size() const { return fail("this window has no geometry"); }
  virtual Result<Size> outer_size() const { return fail("this window has no geometry"); }
  virtual Result<std::optional<Monitor>> current_monitor() const { return fail("this window has no geometry"); }
  virtual Result<void> set_inner_size(Size) { return fail("this window cannot be resized"); }
  virtual Result<void> set_outer_position(Position) { return fail("this window cannot be moved"); }
  virtual Result<bool> is_minimized() const { return fail("this window cannot be minimized"); }
  virtual Result<void> set_focusable(bool) { return fail("this window keeps its focus rule"); }
  virtual Result<void> set_always_on_top(bool) { return fail("this window keeps its stacking"); }
  // Mouse events pass through the window to what lies below (true) or reach it (false).
  virtual Result<void> set_ignore_cursor_events(bool) { return fail("this window always takes the mouse"); }
  // Shows the window above the others without giving it the keyboard focus.
  virtual Result<void> raise_without_focus() { return fail("this window cannot be raised"); }
  // While on, every press of a mouse button anywhere on the screen (wheel turns excepted) reaches
  // the window's event callback as ScreenPress, without taking the pointer from anyone.
  virtual Result<void> watch_screen_presses(bool) { return fail("this window cannot watch the screen's presses"); }
  // A floating overlay: on every workspace, above the others, out of the task bar and the pager.
  virtual Result<void> set_overlay_hints() { return fail("this window cannot float"); }
};

class Window {
 public:
  explicit Window(std::shared_ptr<WindowBackend> backend) : backend_(std::move(backend)) {}

  const std::string& label() const { return backend_->label(); }
  std::string url() const { return backend_->url(); }
  [[nodiscard]] Result<void> show() { return backend_->show(); }
  [[nodiscard]] Result<void> hide() { return backend_->hide(); }
  [[nodiscard]] Result<void> focus() { return backend_->focus(); }
  [[nodiscard]] Result<void> minimize() { return backend_->minimize(); }
  [[nodiscard]] Result<void> unminimize() { return backend_->unminimize(); }
  [[nodiscard]] Result<void> close() { return backend_->close(); }
  [[nodiscard]] Result<void> destroy() { return backend_->destroy(); }
  [[nodiscard]] Result<void> set_title(std::string_view title) { return backend_->set_title(title); }
  [[nodiscard]] Result<bool> is_visible() const { return backend_->is_visible(); }
  [[nodiscard]] Result<bool> is_focused() const { return backend_->is_focused(); }
  [[nodiscard]] Result<std::uint64_t> native_id() const { return backend_->native_id(); }
  [[nodiscard]] Result<Theme> theme() const { return backend_->theme(); }
  [[nodiscard]] Result<void> set_theme(std::optional<Theme> theme) { return backend_->set_theme(theme); }
  [[nodiscard]] Result<void> set_background_color(Rgba color) { return backend_->set_background_color(color); }
  [[nodiscard]] Result<void> navigate(std::string_view url) { return backend_->navigate(url); }
  [[nodiscard]] Result<void> eval(std::string script) { return backend_->eval(std::move(script)); }
  std::optional<bool> page_listens(std::string_view event) const { return backend_->page_listens(event); }
  // Any thread: runs the job on the main thread (at once when called there); false when the
  // event loop no longer accepts jobs, in which case the job is dropped.
  bool queue_on_main(Job job) const { return backend_->queue_on_main(std::move(job)); }
  [[nodiscard]] Result<void> toggle_maximize() { return backend_->toggle_maximize(); }
  [[nodiscard]] Result<bool> is_maximized() const { return backend_->is_maximized(); }
  [[nodiscard]] Result<void> start_dragging() { return backend_->start_dragging(); }
  [[nodiscard]] Result<void> set_position(Position position) { return backend_->set_position(position); }
  [[nodiscard]] Result<std::optional<Rect>> monitor_work_area(MonitorChoice which) const {
    return backend_->monitor_work_area(which);
  }

  [[nodiscard]] Result<double> scale_factor() const { return backend_->scale_factor(); }
  [[nodiscard]] Result<Position> inner_position() const { return backend_->inner_position(); }
  [[nodiscard]] Result<Position> outer_position() const { return backend_->outer_position(); }
  [[nodiscard]] Result<Size> inner_size() const { return backend_->inner_size(); }
  [[nodiscard]] Result<Size> outer_size() const { return backend_->outer_size(); }
  [[nodiscard]] Result<std::optional<Monitor>> current_monitor() const { return backend_->current_monitor(); }
  [[nodiscard]] Result<void> set_inner_size(Size size) { return backend_->set_inner_size(size); }
  [[nodiscard]] Result<void> set_outer_position(Position p) { return backend_->set_outer_position(p); }
  [[nodiscard]] Result<bool> is_minimized() const { return backend_->is_minimized(); }
  [[nodiscard]] Result<void> set_focusable(bool focusable) { return backend_->set_focusable(focusable); }
  [[nodiscard]] Result<void> set_always_on_top(bool on_top) { return backend_->set_always_on_top(on_top); }
  [[nodiscard]] Result<void> set_ignore_cursor_events(bool ignore) { return backend_->set_ignore_cursor_events(ignore); }
  [[nodiscard]] Result<void> raise_without_focus() { return backend_->raise_without_focus(); }
  [[nodiscard]] Result<void> watch_screen_presses(bool on) { return backend_->watch_screen_presses(on); }
  [[nodiscard]] Result<void> set_overlay_hints() { return backend_->set_overlay_hints(); }

  bool operator==(const Window& o) const { return backend_ == o.backend_; }

 private:
  std::shared_ptr<WindowBackend> backend_;
};

}  // namespace parlino::shell
