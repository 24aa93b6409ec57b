// The termination handler and the platform status, each beside a raw baseline in the same run:
// - one termination request while a quit is pending (the handler's lock and answer through the
//   shell's slot) beside a plain std::function call under a mutex; counters handler_us, raw_us, ratio;
// - one platform status build over simulated backends beside building a JSON object of the same
//   members from constants; counters status_us, raw_us, ratio.
#include <chrono>
#include <mutex>

#include <benchmark/benchmark.h>

#include "app/commands/delivery_commands.h"
#include "app/quit_coordination.h"
#include "core/runtime.h"
#include "platform/sim/accessibility_grant.h"
#include "shell/headless/headless_shell.h"

namespace parlino::app {
namespace {

using Clock = std::chrono::steady_clock;
// Each benchmark times a batch of its own calls and then a batch of the baseline through
// micros_per_call, and reports the two means and their quotient as counters. The library's own
// time spans both batches together, so the counters are the figures to compare. Process-wide hooks
// are installed before the loop and cleared after it.
constexpr int kCalls = 200'000;

// Reads the clock once around the whole batch, so its cost is spread over the calls: 200,000 calls
// in 50,000 microseconds give 0.25. The count must be above zero, as it is the divisor.
template <class F>
double micros_per_call(int calls, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
}

// The shell gets empty handlers, so it has one window but no commands or set-up. The caller must
// keep it alive for as long as it uses the app handle.
std::unique_ptr<shell::HeadlessShell> headless_shell() {
  shell::ShellConfig config;
  shell::WindowOptions main;
  main.label = "main";
  main.url = "/index.html";
  config.windows.push_back(main);
  auto s = std::make_unique<shell::HeadlessShell>(std::move(config), shell::Handlers{});
  (void)s->start();
  return s;
}

void BM_TerminationHandler(benchmark::State& state) {
  rt::Runtime runtime({.worker_threads = 1});
  rt::CurrentRuntime current(runtime);
  auto shell = headless_shell();
  // Nothing reads the receiver; holding it in scope keeps the channel's receiving end alive while
  // the installed handler has the sender.
  auto [sender, receiver] = rt::channel<tray::TrayAction>();
  (void)quit_coordination::install(shell->app(), std::move(sender));
  (void)shell::application_termination_reply(shell::TerminationCause::Request);  // now pending
  std::mutex mutex;
  // Never changes, so the baseline takes the Later branch on every call.
  int pending = 1;
  const std::function<shell::TerminationReply()> raw = [&] {
    std::lock_guard lock(mutex);
    return pending ? shell::TerminationReply::Later : shell::TerminationReply::Now;
  };
  // Overwritten on each iteration, so the counters show the last pair of batches, not an average
  // over all of them.
  double ours = 0, baseline = 0;
  for (auto _ : state) {
    ours = micros_per_call(kCalls, [] {
      benchmark::DoNotOptimize(shell::application_termination_reply(shell::TerminationCause::Request));
    });
    baseline = micros_per_call(kCalls, [&] { benchmark::DoNotOptimize(raw()); });
  }
  // The handler slot outlives this function, so it is emptied before the shell and the channel go
  // out of scope.
  shell::set_application_termination_handler(nullptr);
  state.counters["handler_us"] = ours;
  state.counters["raw_us"] = baseline;
  state.counters["ratio"] = ours / baseline;
}
// The fixed count gives 3 x 2 x 200,000 = 1.2 million timed calls instead of a number the library
// picks. The millisecond unit applies to the library's time, not to the counters.
BENCHMARK(BM_TerminationHandler)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PlatformStatus(benchmark::State& state) {
  rt::Runtime runtime({.worker_threads = 1});
  rt::CurrentRuntime current(runtime);
  platform::install_accessibility_grant(std::make_shared<platform::sim::SimAccessibilityGrant>());
  auto shell = headless_shell();
  const shell::App app = shell->app();
  // A tenth of kCalls, since each call here builds a whole JSON object.
  constexpr int kBuilds = 20'000;
  double ours = 0, baseline = 0;
  for (auto _ : state) {
    ours = micros_per_call(kBuilds, [&] { benchmark::DoNotOptimize(desktop_platform_status(app)); });
    // The object is built afresh inside the lambda, so its allocations count on this side too.
    baseline = micros_per_call(kBuilds, [] {
      benchmark::DoNotOptimize(shell::Json{
          {"platform", "linux"}, {"session", "native"},
          {"global_shortcuts", {{"available", false}, {"reason", nullptr}}}, {"dom_shortcuts", true},
          {"shortcuts", std::vector<std::string>{}}, {"microphone_authorization", "authorized"},
          {"permissions", {{"accessibility", {{"supported", true}, {"authorized", false}}},
                           {"input_monitoring", {{"supported", false}, {"authorized", nullptr}}},
                           {"event_posting", {{"supported", true}, {"authorized", true}}}}},
          {"audio_suppression", {{"recovery_pending", false}, {"recovery_reason", nullptr}}},
          {"credential_storage", nullptr},
          {"updates", {{"mode", "website_macos_updater"}, {"manual_install_required", false}, {"store_managed", false}}}});
    });
  }
  platform::install_accessibility_grant(nullptr);
  state.counters["status_us"] = ours;
  state.counters["raw_us"] = baseline;
  state.counters["ratio"] = ours / baseline;
}
BENCHMARK(BM_PlatformStatus)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino::app
