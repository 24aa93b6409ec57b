#include "shell/gtk/gtk_window.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/json.h"

namespace parlino::shell::gtk {
namespace {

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
      : pending_(
            new Pending{webkit_script_message_reply_ref(reply), static_cast<JSCContext*>(g_object_ref(context)), {}}),
        main_thread_(main_thread) {}
  HeldReply(HeldReply&& o) noexcept : pending_(std::exchange(o.pending_, nullptr)), main_thread_(o.main_thread_) {}
  HeldReply& operator=(HeldReply&&) = delete;
  ~HeldReply() {
    if (!pending_) return;
    if (on_main_thread())
      release(pending_);
    else
      g_idle_add_full(
          G_PRIORITY_DEFAULT, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, pending_, release);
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
                   }),
                   retired);
  retired->timeout = g_timeout_add_seconds(
      2,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Retired*>(data);
        r->timeout = 0;
        Retired::close(r);
        return G_SOURCE_REMOVE;
      },
      retired);
  webkit_web_view_load_uri(view, "about:blank");
}

}  // namespace

void set_focus_hints(GtkWindow* window, bool focusable) {
  gtk_window_set_accept_focus(window, focusable);
  gtk_window_set_focus_on_map(window, focusable);
}

void GtkWindowBackend::build(GtkShell::State& shell) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  set_window_hints();
  if (options_.transparent) connect_floating_signals();
  attach_view(shell);
  connect_window_signals();
  set_icon(shell.config);
  load_first_page();
}

void GtkWindowBackend::set_window_hints() {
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
                          }),
                          GUINT_TO_POINTER(GDK_FUNC_MOVE | (options_.resizable ? GDK_FUNC_RESIZE : 0) |
                                           (minimizable ? GDK_FUNC_MINIMIZE : 0) |
                                           (maximizable ? GDK_FUNC_MAXIMIZE : 0) | (closable ? GDK_FUNC_CLOSE : 0)),
                          nullptr, GConnectFlags(0));
  }
  gtk_window_set_keep_above(w, options_.always_on_top);
  set_focus_hints(w, options_.focusable);
  if (!options_.focusable) gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
}

void GtkWindowBackend::connect_window_signals() {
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
}

void GtkWindowBackend::set_icon(const ShellConfig& config) {
  if (config.window_icon.size() != 32 * 32 * 4) return;
  GBytes* pixels = g_bytes_new_static(config.window_icon.data(), config.window_icon.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
  g_bytes_unref(pixels);
  gtk_window_set_icon(GTK_WINDOW(window_), icon);
  g_object_unref(icon);
}

void GtkWindowBackend::load_first_page() {
  const std::string url = asset_url(options_.url);
  {
    std::lock_guard lock(url_mutex_);
    url_ = url;
  }
  webkit_web_view_load_uri(view_, url.c_str());
  shown_ = options_.visible;
  if (options_.visible)
    gtk_widget_show_all(window_);
  else
    gtk_widget_show(GTK_WIDGET(view_));
}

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
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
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
  if (GdkWindow* native = gtk_widget_get_window(keep->window_))
    gdk_window_remove_filter(native, on_x_event, keep.get());
  if (keep->outline_wait_) g_source_remove(std::exchange(keep->outline_wait_, 0));
  if (keep->compositor_wait_) g_source_remove(std::exchange(keep->compositor_wait_, 0));
  if (keep->renewal_) g_source_remove(std::exchange(keep->renewal_, 0));
  stop_following_screen_presses(keep.get());
  keep->window_ = nullptr;
  keep->view_ = nullptr;
  keep->background_css_ = nullptr;
  if (keep->kept_after_outside_destroy()) return;
  (void)keep->finish_destroyed();
}

gboolean GtkWindowBackend::on_press(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto* w = static_cast<GtkWindowBackend*>(self);
  if (e->type == GDK_BUTTON_PRESS) w->last_press_ = Press{e->button, e->x_root, e->y_root, e->time};
  w->background_press_ =
      w->options_.movable_by_background && e->type == GDK_BUTTON_PRESS && e->button == GDK_BUTTON_PRIMARY;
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
  gtk_window_begin_move_drag(GTK_WINDOW(w->window_), gint(press.button), gint(press.x_root), gint(press.y_root),
                             e->time);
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
            {{"window", keep->label()}, {"reason", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory_limit"}});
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
    log::warn(kTarget, "page message refused", {{"window", keep->label()}, {"error", read.error().message()}});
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

}  // namespace parlino::shell::gtk
