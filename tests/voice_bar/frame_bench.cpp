// The voice bar's frame path: from a bar call on the controller's thread to the frame emitted on
// the main thread (median and 99th percentile), beside a plain job posted to the main thread in
// the same run; and the frame thread's CPU time per second, idle and while recording.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "core/runtime.h"
#include "shell/headless/headless_shell.h"
#include "voice_bar/bar.h"

namespace parlino::voice_bar {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// CPU time of the thread named `name`, in milliseconds: the scheduler's nanosecond count, which the
// baseline's thread clock matches (stat's tick-grained user and system time where it is missing).
double thread_cpu_ms(std::string_view name) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  double ms = 0;
  const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  while (auto* entry = readdir(dir)) {
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(task + "/comm");
    std::string label;
    if (!std::getline(comm, label) || label != name) continue;
    std::ifstream schedstat(task + "/schedstat");
    double run_ns = 0;
    if (schedstat >> run_ns) {
      ms += run_ns / 1e6;
      continue;
    }
    std::ifstream stat(task + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    ms += static_cast<double>(utime + stime) * tick;
  }
  closedir(dir);
  return ms;
}

struct Bench {
  Bench() : runtime(rt::Options{}), current(runtime) {
    shell::ShellConfig config;
    headless = std::make_unique<shell::HeadlessShell>(std::move(config), shell::Handlers{});
    (void)headless->start();
    bar = CapsuleBar::create(headless->app()).value();
  }
  ~Bench() {
    bar.reset();
    runtime.shutdown();
  }
  std::size_t frames() const {
    std::size_t n = 0;
    for (const auto& e : headless->events()) n += e.event == kFrameEvent;
    return n;
  }
  // Pumps the main thread until `done`; the instant it saw it.
  Clock::time_point pump_until(const std::function<bool()>& done) {
    while (!done()) {
      headless->pump();
      std::this_thread::yield();
    }
    return Clock::now();
  }

  rt::Runtime runtime;
  rt::CurrentRuntime current;
  std::unique_ptr<shell::HeadlessShell> headless;
  std::unique_ptr<CapsuleBar> bar;
};

void BM_BarCallToFrame(benchmark::State& state) {
  Bench b;
  std::vector<double> ours, base;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      const auto before = b.frames();
      Clock::time_point called;
      std::thread controller([&] {
        called = Clock::now();
        b.bar->set_notice("capsuleNotice.hintBusy");
      });
      const auto seen = b.pump_until([&] { return b.frames() > before; });
      controller.join();
      ours.push_back(std::chrono::duration<double, std::micro>(seen - called).count());

      std::atomic<bool> ran{false};
      Clock::time_point posted;
      std::thread poster([&] {
        posted = Clock::now();
        (void)b.headless->app().post([&ran] { ran = true; });
      });
      const auto done = b.pump_until([&] { return ran.load(); });
      poster.join();
      base.push_back(std::chrono::duration<double, std::micro>(done - posted).count());
    }
  }
  state.counters["median_us"] = percentile(ours, 0.5);
  state.counters["p99_us"] = percentile(ours, 0.99);
  state.counters["baseline_median_us"] = percentile(base, 0.5);
  state.counters["baseline_p99_us"] = percentile(base, 0.99);
  state.counters["ratio"] = percentile(ours, 0.5) / std::max(percentile(base, 0.5), 1e-9);
}

void BM_FrameThreadCpu(benchmark::State& state) {
  Bench b;
  const bool recording = state.range(0) == 1;
  auto meter = std::make_shared<audio::AudioMeter>();
  if (recording) b.bar->show_recording_view(meter, false);
  for (auto _ : state) {
    const double before = thread_cpu_ms("voice-bar-frame");
    const auto end = Clock::now() + 1s;
    float phase = 0;
    while (Clock::now() < end) {
      if (recording) {
        audio::VisualLevels levels;
        levels.level = 0.5f + 0.5f * std::sin(phase += 0.3f);
        levels.bands.fill(levels.level);
        meter->store(levels);
      }
      b.headless->pump();
      std::this_thread::sleep_for(5ms);
    }
    const double ours = thread_cpu_ms("voice-bar-frame") - before;
    state.counters["frame_thread_cpu_ms_per_s"] = ours;
    // Baseline: a thread that only wakes every 33 ms for the same second.
    double base_ms = 0;
    std::thread sleeper([&base_ms] {
      const auto stop = Clock::now() + 1s;
      while (Clock::now() < stop) std::this_thread::sleep_for(33ms);
      timespec cpu{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
      base_ms = static_cast<double>(cpu.tv_sec) * 1000.0 + static_cast<double>(cpu.tv_nsec) / 1e6;
    });
    sleeper.join();
    state.counters["baseline_cpu_ms_per_s"] = base_ms;
    state.counters["ratio"] = ours / std::max(base_ms, 1e-3);
  }
}

}  // namespace
}  // namespace parlino::voice_bar

BENCHMARK(parlino::voice_bar::BM_BarCallToFrame)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(parlino::voice_bar::BM_FrameThreadCpu)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
