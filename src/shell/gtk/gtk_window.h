// A window of the GTK shell: a GTK toplevel holding one web view of an application page, the
// page's bridge (invocations, listened events) and, for a transparent window, its floating
// behaviour (floating_window.cpp): the outline's shapes, the painting that suits the screen's
// compositing, and its making anew after another client destroyed it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

#include "core/log.h"
#include "shell/asset_protocol.h"
#include "shell/gtk/floating_window.h"
#include "shell/gtk/screen.h"
#include "shell/gtk/shell_state.h"

namespace parlino::shell::gtk {

// Whether the window takes the keyboard focus when clicked and when mapped.
void set_focus_hints(GtkWindow* window, bool focusable);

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
    if (lost_) return {};  // made again, hidden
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
    if (gtk_window_is_maximized(GTK_WINDOW(window_)))
      gtk_window_unmaximize(GTK_WINDOW(window_));
    else
      gtk_window_maximize(GTK_WINDOW(window_));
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
      if (auto pointer = server() ? server()->pointer() : std::nullopt)
        monitor = gdk_display_get_monitor_at_point(display, pointer->x / scale(), pointer->y / scale());
    } else {
      monitor = gdk_display_get_primary_monitor(display);
      if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    }
    if (!monitor) return std::optional<Rect>();
    const GdkRectangle area = work_area(monitor, server());
    return std::optional<Rect>(Rect{area.x, area.y, area.width, area.height});
  }
  Result<double> scale_factor() const override {
    PARLINO_TRY(live());
    return double(gtk_widget_get_scale_factor(window_));
  }
  // Asked of the X server with a bound (the dock's hover asks on every tick).
  Result<Position> inner_position() const override {
    PARLINO_TRY(live());
    GdkWindow* native = gtk_widget_get_window(window_);
    if (!native) return outer_position();
    if (!GDK_IS_X11_WINDOW(native) || !server()) return fail(fmt::format("window {} cannot be placed", label()));
    gdk_display_flush(gtk_widget_get_display(window_));  // the server knows the window before it is asked
    auto origin = server()->origin(gdk_x11_window_get_xid(native));
    if (!origin) return fail(fmt::format("the position of window {} is not known", label()));
    return *origin;
  }
  // A shown window's frame is asked of the X server with a bound; a hidden one is where it was
  // last placed (GTK answers that without the server).
  Result<Position> outer_position() const override {
    PARLINO_TRY(live());
    if (!gtk_widget_get_mapped(window_)) {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
      return Position{x * scale(), y * scale()};
    }
    const auto frame = PARLINO_TRY(server_frame());
    return Position{frame.x, frame.y};
  }
  Result<Size> inner_size() const override {
    PARLINO_TRY(live());
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return Size{w * scale(), h * scale()};
  }
  // A hidden window has no frame yet.
  Result<Size> outer_size() const override {
    PARLINO_TRY(live());
    if (!gtk_widget_get_mapped(window_)) return inner_size();
    const auto frame = PARLINO_TRY(server_frame());
    return Size{frame.width, frame.height};
  }
  Result<std::optional<Monitor>> current_monitor() const override {
    PARLINO_TRY(live());
    auto at = inner_position();
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    GdkMonitor* monitor =
        at ? monitor_at(gtk_widget_get_display(window_), GdkRectangle{at->x / scale(), at->y / scale(), w, h})
           : nullptr;
    if (!monitor) return std::optional<Monitor>();
    return std::optional<Monitor>(physical_monitor(monitor, server()));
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
      stop_following_screen_presses(this);
      return {};
    }
    std::weak_ptr<GtkWindowBackend> weak = weak_from_this();
    if (!follow_screen_presses(this, [weak] {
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
    // Asked on the shell's own connection with a bound, once this one's requests have left.
    if (!native || !GDK_IS_X11_WINDOW(native) || !server()) return false;
    gdk_display_flush(gtk_widget_get_display(window_));
    return server()->focus_within(gdk_x11_window_get_xid(native));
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
  // A new outline from the page, taken in once the view has drawn it.
  void take_outline(Outline next);
  // Without a compositor the window is cut to the outline its page reports and the page is drawn
  // over the outline's background; with one, the window is whole and blended.
  void apply_outline();
  // The screen's compositing manager came or went.
  void follow_compositor();
  // Whether a compositor redirects the screen's windows now, looked for again for a while after a map.
  void look_for_compositor();
  void stop_looking_for_compositor();
  // Whether a compositor redirects the windows of the screen, asked once the window is viewable.
  bool redirected() const;
  // Whether the view's painting (software or composited) no longer suits the screen.
  bool view_outdated() const;
  void renew_view_while_hidden();
  void set_composited(bool composited);
  // The input shape for the cursor switch and the outline; sent only when either changed since it
  // was last applied (the voice bar asks on every frame).
  void apply_input();
  // A transparent window's view is clear: the window paints the outline's background under it.
  void paint_view_background();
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
  // The shown window's frame as the bounded X queries have it, in the server's pixels.
  Result<Rect> server_frame() const {
    GdkWindow* native = gtk_widget_get_window(window_);
    if (!native || !GDK_IS_X11_WINDOW(native) || !server())
      return fail(fmt::format("window {} cannot be placed", label()));
    gdk_display_flush(gtk_widget_get_display(window_));  // the server knows of the last move before it is asked
    auto frame = server()->frame(gdk_x11_window_get_xid(native));
    if (!frame) return fail(fmt::format("the frame of window {} is not known", label()));
    return *frame;
  }
  // The shell's bounded X queries; none once the shell has gone or without a connection of their own.
  ServerQueries* server() const {
    auto shell = shell_.lock();
    return shell ? shell->server.get() : nullptr;
  }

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
  // The steps of build().
  void set_window_hints();
  void connect_window_signals();
  void set_icon(const ShellConfig& config);
  void load_first_page();
  // The signals of a transparent window's toplevel (its visual, compositing, map and draw).
  void connect_floating_signals();
  // Whether the window another client destroyed keeps its handle, to be made again (on_destroy).
  bool kept_after_outside_destroy();
  static GdkFilterReturn on_x_event(GdkXEvent* event, GdkEvent*, gpointer self);
  static void on_realize(gpointer self);
  static void on_compositor_change(gpointer self) { static_cast<GtkWindowBackend*>(self)->follow_compositor(); }
  static gboolean on_renewal(gpointer self);
  static gboolean on_compositor_look(gpointer self);
  static gboolean on_outline_drawn(gpointer self);
  static gboolean on_window_draw(GtkWidget*, cairo_t* cr, gpointer self);
  static void on_view_drawn(GtkWidget*, cairo_t*, gpointer self);

  std::weak_ptr<GtkShell::State> shell_;
  WindowOptions options_;
  GtkWidget* window_ = nullptr;  // null once destroyed
  bool own_destroy_ = false;     // the program destroys the window (not another client)
  bool lost_ = false;            // a floating window another client destroyed, until it is made again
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
  std::optional<Press> last_press_;           // the web view's last button press, for window drags
  bool background_press_ = false;             // a left press that may still become a move by the background
  GtkCssProvider* background_css_ = nullptr;  // owned by the window's style context once added
  bool ignores_cursor_ = false;
  std::optional<std::pair<bool, std::uint64_t>> applied_input_;  // the switch and outline revision last applied
  std::uint64_t outline_revision_ = 0;
  Outline outline_;                         // transparent windows: the page's outline the shapes follow
  std::optional<Outline> pending_outline_;  // a later one, until the view has drawn it
  bool first_since_map_ = true;             // no outline was applied since the window was last mapped
  guint outline_wait_ = 0;                  // the wait for the view's draw of a new outline, while one runs
  bool composited_ = false;                 // a compositor draws the window: it is whole and blended, not cut
  bool software_ = false;                   // the view is painted without GPU compositing (view_outdated)
  guint renewal_ = 0;                       // the idle call that makes the view anew, while one is due
  guint compositor_wait_ = 0;               // the next look for a compositor's redirection, while one is due
  int compositor_looks_ = 0;                // looks since the last map
  Rgba background_{255, 255, 255, 255};     // the page's own background, shown with a compositor
  Rgba fill_{0, 0, 0, 255};  // without one, what is painted under the view: the last drawn outline's background
};

}  // namespace parlino::shell::gtk
