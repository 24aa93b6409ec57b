// One key event through the tap callback, shortcut processing and key delivery on the simulated
// keyboard, against a raw baseline: a marked event, which the callback passes at once, so the
// baseline is the cost of handing an event to the tap thread and back.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "keyboard_fixture.h"

namespace {

using namespace parlino;

struct Figures {
  double median = 0, p99 = 0;
};

Figures measure(platform::sim::SimKeyboard& sim, bool marked, int rounds) {
  std::vector<double> ns;
  ns.reserve(rounds * 2);
  for (int i = 0; i < rounds; ++i) {
    for (bool down : {true, false}) {
      platform::TapEvent e;
      e.type = down ? platform::TapEvent::Type::KeyDown : platform::TapEvent::Type::KeyUp;
      e.key_code = platform::sim::mac::kA;
      e.marked = marked;
      auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(sim.deliver(e));
      ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::sort(ns.begin(), ns.end());
  return {ns[ns.size() / 2], ns[ns.size() * 99 / 100]};
}

void KeyEventThroughTheEngine(benchmark::State& state) {
  auto sim = std::make_shared<platform::sim::SimKeyboard>();
  platform::install_keyboard_platform(sim);
  keyboard::use_keyboard_platform(sim);
  auto engine = keyboard::KeyboardEngine::start();
  if (!engine || !keyboard::KeyboardEngine::global_status().first) {
    state.SkipWithError("the engine did not start");
    return;
  }
  Figures ours, raw;
  for (auto _ : state) {
    raw = measure(*sim, true, 2000);
    ours = measure(*sim, false, 2000);
  }
  state.counters["engine_median_ns"] = ours.median;
  state.counters["engine_p99_ns"] = ours.p99;
  state.counters["raw_median_ns"] = raw.median;
  state.counters["raw_p99_ns"] = raw.p99;
  state.counters["median_ratio"] = ours.median / raw.median;
  while (engine.value()->events().try_recv()) {
  }
}
BENCHMARK(KeyEventThroughTheEngine)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
