// Start of the main window in WebKitGTK under a private Xvfb: from creating the window to the main
// page's "parlino:language-ready", beside a bare WebKitGTK window on the same page in the same run (a
// plain view in a plain window, the built pages served from `web-dist` by a plain scheme handler,
// the event reported through a plain script message). Each window starts once the web process of the
// one before has ended, so that neither measures the other's leftover work. Counters: "median_ms",
// "baseline_ms", "ratio".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "assets/asset_table.h"
#include "shell/dispatcher.h"
#include "shell/gtk/gtk_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/web_processes.h"
#include "support/xvfb.h"

namespace parlino::shell {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The extension is compared with its dot and its case, so "a.JS" gets the fallback type.
const char* mime_of(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

// The built pages as files, each read whole when asked for.
void serve_file(WebKitURISchemeRequest* request, gpointer) {
  static const fs::path root = fs::path(PARLINO_TEST_BINARY_DIR) / "web-dist";
  // relative_path() drops the leading slash. Without it, joining the root with "/index.html" would
  // discard the root and give "/index.html" itself.
  const fs::path file = root / fs::path(webkit_uri_scheme_request_get_path(request)).relative_path();
  gchar* body = nullptr;
  gsize size = 0;
  if (!fs::is_regular_file(file) || !g_file_get_contents(file.c_str(), &body, &size, nullptr)) {
    // The request has to be finished on this path too, or the page would go on waiting for the
    // resource.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes take over `body`, so it is not freed separately. The stream keeps its own reference
  // to the bytes and the request keeps the stream, which is why both local references can be
  // dropped below.
  GBytes* bytes = g_bytes_new_take(body, size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, gint64(size), mime_of(file));
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_bare_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer done) { *static_cast<bool*>(done) = true; }

// Holds what the two kinds of window share: the display, the environment, the shell and its event
// loop. Members are destroyed in reverse order, so the shell goes before the environment, the
// directory and the X server it runs on. A null `shell` after construction means the set-up
// failed, with the reason in `why_not`.
struct Bench {
  std::unique_ptr<test::Xvfb> xvfb;
  test::TempDir home;
  test::ScopedEnv env;
  // The spawner drops its job, which loses nothing here because the one command added below is
  // Inline.
  std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>([](Job) {});
  std::unique_ptr<GtkShell> shell;
  WebKitWebContext* bare_context = nullptr;
  bool ready = false, bare_ready = false;
  std::string why_not;

  Bench() {
    xvfb = test::Xvfb::start(why_not);
    if (!xvfb) return;
    // This has to come before the shell is created, because GTK picks its display from these
    // variables when it is initialised. Home and runtime directories point into the temporary
    // directory, so no user's files take part.
    env.set("DISPLAY", xvfb->display()).unset("WAYLAND_DISPLAY").set("GDK_BACKEND", "x11").set("NO_AT_BRIDGE", "1")
        .set("HOME", home.path().string()).set("XDG_RUNTIME_DIR", home.path().string());
    // Sets the flag that open() polls; the page calls it through the init script below.
    dispatcher->add("bench_language_ready", Mode::Inline, [this] {
      ready = true;
      return CommandResult<void>();
    });
    ShellConfig config;
    config.assets = &assets::web_assets();
    config.content_security_policy = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";
    config.website_data_dir = home.path() / "webview";
    config.init_scripts.push_back([] {
      return std::string(
          "addEventListener('parlino:language-ready', () => window.__PARLINO__ && "
          "window.__PARLINO__.invoke('bench_language_ready'));");
    });
    Handlers handlers;
    handlers.invoke = [d = dispatcher](Invocation& inv) { return d->dispatch(inv); };
    auto created = GtkShell::create(std::move(config), std::move(handlers));
    if (!created) {
      why_not = created.error().report();
      return;
    }
    shell = std::move(*created);
    (void)shell->start();
    // The bare context gets data and cache directories of its own, so neither window can start
    // from what the other has cached.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (home.path() / "bare" / "data").c_str(), "base-cache-directory",
        (home.path() / "bare" / "cache").c_str(), nullptr);
    bare_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(bare_context, "parlino-app", serve_file, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(bare_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "parlino-app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "parlino-app");
  }

  // Until the window's web process has ended.
  bool ended() {
    // Closing the window is not enough: its web process can outlive it, so the wait also covers
    // the process list.
    return shell->run_until([&] { return !shell->app().window("main") && test::web_processes().empty(); },
                            std::chrono::seconds(10));
  }

  // Seconds from creating our main window until its page's language is ready.
  std::optional<double> open() {
    // Left set from the round before, the flag would end the wait at once and give a time close to
    // zero.
    ready = false;
    WindowOptions w;
    w.label = "main";
    w.url = "/index.html";
    w.size = {1200, 800};
    const auto start = Clock::now();
    auto window = shell->app().create_window(w);
    if (!window) return std::nullopt;
    const bool ok = shell->run_until([&] { return ready; }, std::chrono::seconds(60));
    // The time is taken before the window is destroyed, so closing it and waiting for its process
    // do not count.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    (void)window->destroy();
    // After a time-out ended() is not called. A page that got ready still yields no figure if its
    // process does not end in time.
    return ok && ended() ? std::optional(seconds) : std::nullopt;
  }

  // The same for the bare window.
  std::optional<double> open_bare() {
    bare_ready = false;
    // The clock starts before the content manager and script are built, so their cost counts
    // towards the baseline.
    const auto start = Clock::now();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The signal is connected before the handler is registered, so no message can arrive without a
    // receiver.
    g_signal_connect(content, "script-message-received::benchReady", G_CALLBACK(on_bare_ready), &bare_ready);
    webkit_user_content_manager_register_script_message_handler(content, "benchReady");
    WebKitUserScript* script = webkit_user_script_new(
        "addEventListener('parlino:language-ready', () => webkit.messageHandlers.benchReady.postMessage(''));",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", bare_context, "user-content-manager", content, nullptr));
    // The view holds its own reference to the content manager, so the one from its creation is
    // given up.
    g_object_unref(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "parlino-app://localhost/index.html");
    gtk_widget_show_all(window);
    // The shell's loop also drives this window, since both run on the same GTK main loop.
    const bool ok = shell->run_until([&] { return bare_ready; }, std::chrono::seconds(60));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    gtk_widget_destroy(window);
    return ok && ended() ? std::optional(seconds) : std::nullopt;
  }
};

// Built on first use, inside the benchmark, and then kept for the rest of the process.
Bench& bench() {
  static Bench b;
  return b;
}

// Takes a copy because nth_element reorders it, and needs at least one value. For 11 values the
// index is 11 / 2 = 5, the sixth smallest; an even count gives the upper of the two middle values.
double median(std::vector<double> xs) {
  std::nth_element(xs.begin(), xs.begin() + xs.size() / 2, xs.end());
  return xs[xs.size() / 2];
}

// Alternates the two loads so that both see the same machine; milliseconds.
void MainWindowToLanguageReady(benchmark::State& state) {
  Bench& b = bench();
  if (!b.shell) {
    state.SkipWithError(("no WebKitGTK shell: " + b.why_not).c_str());
    return;
  }
  std::vector<double> ours, raw;
  for (auto _ : state) {
    for (int i = 0; i < 11; ++i) {
      const auto bare = b.open_bare();
      const auto page = b.open();
      // One failed load ends the whole benchmark, so no median is ever taken over a partial set.
      if (!bare || !page) {
        state.SkipWithError("the page did not get ready, or its web process did not end, in time");
        return;
      }
      raw.push_back(*bare * 1000);
      ours.push_back(*page * 1000);
    }
  }
  const double m = median(ours), r = median(raw);
  state.counters["median_ms"] = m;
  state.counters["baseline_ms"] = r;
  // Above 1 our window is slower: 300 ms against a baseline of 200 ms gives 1.5. A zero baseline
  // reports 0 instead of dividing by it.
  state.counters["ratio"] = r > 0 ? m / r : 0;
}

// One iteration is enough, as the body repeats the loads itself. The time the framework reports
// covers all 11 pairs with their closing and waiting, so the counters carry the result.
BENCHMARK(MainWindowToLanguageReady)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino::shell
