// The learned-term notice's idle timer step (no window, nothing queued), which runs every 250 ms for
// the whole life of the application, beside a raw baseline of the same run: the window lookup, the
// client lookup and one lock of a mutex around an emptiness test. Counters: ours_ns, baseline_ns,
// ratio = ours / baseline (medians of 2,001 steps).
#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "auth/session_manager.h"
#include "core/runtime.h"
#include "dictionary/client.h"
#include "dictionary_notice/service.h"
#include "platform/sim/secret_store.h"
#include "shell/headless/headless_shell.h"

namespace parlino::dictionary_notice {
namespace {

using Clock = std::chrono::steady_clock;

double median_ns(int runs, const std::function<void()>& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

void BM_IdleNoticeTick(benchmark::State& state) {
  rt::Runtime runtime(rt::Options{.start_paused = true, .auto_advance = false});
  rt::CurrentRuntime current(runtime);
  platform::install_secret_store(std::make_shared<platform::sim::SimSecretStore>());
  auto session = auth::SessionManager::create("parlino").value();
  auto account = session.connect("http://127.0.0.1:9").value();

  shell::ShellConfig config;
  shell::WindowOptions main;
  main.label = "main";
  main.url = "/index.html";
  config.windows.push_back(main);
  shell::HeadlessShell headless(std::move(config), shell::Handlers{});
  (void)headless.start();
  auto app = headless.app();
  (void)app.manage(std::make_shared<dictionary::DictionaryClient>(account, session, "parlino"));
  auto service = std::make_shared<NoticeService>(
      app, NoticeWindowPort{.render = [](const NoticeEffect&) {}, .request_window = [] {}, .capsule_busy = [] { return false; }});
  (void)app.manage(service);

  std::mutex mutex;
  std::deque<nlohmann::json> queue;
  for (auto _ : state) {
    const double ours = median_ns(2001, [&] { service->tick(false); });
    const double base = median_ns(2001, [&] {
      benchmark::DoNotOptimize(app.window(kNoticeWindow));
      benchmark::DoNotOptimize(app.state<dictionary::DictionaryClient>());
      std::lock_guard lock(mutex);
      benchmark::DoNotOptimize(queue.empty());
    });
    state.counters["ours_ns"] = ours;
    state.counters["baseline_ns"] = base;
    state.counters["ratio"] = base > 0 ? ours / base : 0;
  }
  platform::install_secret_store(nullptr);
}
BENCHMARK(BM_IdleNoticeTick)->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace parlino::dictionary_notice
