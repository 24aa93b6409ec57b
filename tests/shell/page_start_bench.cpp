// Start of the main window page in WebKitGTK under a private Xvfb: from creating the window to the
// page's "parlino:language-ready", beside a raw baseline of the same shell loading a text asset.
// Each window starts once the web process of the one before has ended, so that neither measures the
// other's leftover work. Counters: "median_ms", "baseline_ms", "ratio".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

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

struct Bench {
  std::unique_ptr<test::Xvfb> xvfb;
  test::TempDir home;
  test::ScopedEnv env;
  std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>([](Job) {});
  std::unique_ptr<GtkShell> shell;
  bool ready = false, loaded = false;
  std::string why_not;

  Bench() {
    xvfb = test::Xvfb::start(why_not);
    if (!xvfb) return;
    env.set("DISPLAY", xvfb->display()).unset("WAYLAND_DISPLAY").set("GDK_BACKEND", "x11").set("NO_AT_BRIDGE", "1")
        .set("HOME", home.path().string()).set("XDG_RUNTIME_DIR", home.path().string());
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
    handlers.page_load = [this](Window&, PageLoadPhase phase) { loaded = loaded || phase == PageLoadPhase::Finished; };
    auto created = GtkShell::create(std::move(config), std::move(handlers));
    if (!created) {
      why_not = created.error().report();
      return;
    }
    shell = std::move(*created);
    (void)shell->start();
  }

  // Seconds from creating a window on `url` until `done`.
  std::optional<double> open(const char* url, bool& done) {
    done = false;
    WindowOptions w;
    w.label = "main";
    w.url = url;
    w.size = {1200, 800};
    const auto start = Clock::now();
    auto window = shell->app().create_window(w);
    if (!window) return std::nullopt;
    const bool ok = shell->run_until([&] { return done; }, std::chrono::seconds(60));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    (void)window->destroy();
    const bool ended = shell->run_until(
        [&] { return !shell->app().window("main") && test::web_processes().empty(); }, std::chrono::seconds(10));
    return ok && ended ? std::optional(seconds) : std::nullopt;
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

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
    for (int i = 0; i < 7; ++i) {
      const auto text = b.open("/licenses/fonts/SOURCES.txt", b.loaded);
      const auto page = b.open("/index.html", b.ready);
      if (!text || !page) {
        state.SkipWithError("the page did not get ready, or its web process did not end, in time");
        return;
      }
      raw.push_back(*text * 1000);
      ours.push_back(*page * 1000);
    }
  }
  const double m = median(ours), r = median(raw);
  state.counters["median_ms"] = m;
  state.counters["baseline_ms"] = r;
  state.counters["ratio"] = r > 0 ? m / r : 0;
}

BENCHMARK(MainWindowToLanguageReady)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino::shell
