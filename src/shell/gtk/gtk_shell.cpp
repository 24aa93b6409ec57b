#include "shell/gtk/gtk_shell.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/log.h"
#include "platform/paths.h"
#include "shell/asset_protocol.h"
#include "shell/gtk/asset_scheme.h"
#include "shell/gtk/gtk_window.h"
#include "shell/gtk/page_downloads.h"
#include "shell/gtk/screen.h"
#include "shell/gtk/shell_state.h"

namespace parlino::shell {
namespace {

using gtk::GtkWindowBackend;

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

}  // namespace

bool gtk::main_loop_waiting() { return g_loop_waiting.load(std::memory_order_acquire); }

Result<std::vector<Monitor>> GtkShell::State::monitors() const {
  auto* display = PARLINO_TRY(gtk::main_display());
  std::vector<Monitor> out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    out.push_back(gtk::physical_monitor(gdk_display_get_monitor(display, i), server.get()));
  return out;
}

Result<std::optional<Monitor>> GtkShell::State::primary_monitor() const {
  auto* display = PARLINO_TRY(gtk::main_display());
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (!primary) return std::optional<Monitor>();
  return std::optional<Monitor>(gtk::physical_monitor(primary, server.get()));
}

Result<std::optional<Monitor>> GtkShell::State::monitor_from_point(Position p) const {
  for (const auto& m : PARLINO_TRY(monitors()))
    if (p.x >= m.frame.x && p.x < m.frame.x + m.frame.width && p.y >= m.frame.y && p.y < m.frame.y + m.frame.height)
      return std::optional<Monitor>(m);
  return std::optional<Monitor>();
}

// The server's pixels are the physical ones. Asked of the X server on every frame of the capsule:
// with a bound, the last position known while another client's grab holds the answer up.
Result<Position> GtkShell::State::cursor_position() const {
  if (!server) return fail("the display server cannot be asked for the pointer");
  auto pointer = server->pointer();
  if (!pointer) return fail("the pointer's position is not known");
  return *pointer;
}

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

std::shared_ptr<gtk::GtkWindowBackend> GtkShell::State::backend(std::string_view label) const {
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
  state->server = gtk::ServerQueries::start();
  state->config = std::move(config);
  state->handlers = std::move(handlers);
  state->loop = g_main_loop_new(nullptr, FALSE);
  if (state->config.website_data_dir) {
    // One store for every window: local storage written in one is read in the others. Its folders
    // are the user's alone, made so before the web engine creates them with its own modes.
    const auto& dir = *state->config.website_data_dir;
    for (const auto& folder : {dir, dir / "data", dir / "cache"})
      PARLINO_TRY(platform::paths::ensure_private_dir(folder).context("cannot prepare the web views' store"));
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
  webkit_web_context_register_uri_scheme(state->web_context, std::string(kAssetScheme).c_str(), gtk::serve_asset,
                                         state.get(), nullptr);
  gtk::handle_page_downloads(state->web_context);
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
