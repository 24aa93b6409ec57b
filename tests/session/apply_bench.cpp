// Nanoseconds of one evaluation of a finished dictation's dispatch guard on a controller with the
// neighbours' stand-ins and nothing waiting (so every condition is read), beside a raw baseline
// measured in the same run: two atomic loads. Counters: "guard_ns", "baseline_ns", "ratio".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "session/controller_fixture.h"

namespace parlino::session {
namespace {

using Clock = std::chrono::steady_clock;
// An odd count gives a true middle: 31 / 2 is index 15, with 15 samples below it and 15 above.
constexpr int kSamples = 31;
constexpr int kPerSample = 200000;

// Takes the vector by value because nth_element reorders it, and needs at least one sample, since
// an empty vector has no element to index. For an even count it returns the upper of the two
// middle values.
double median(std::vector<double> samples) {
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

// Median nanoseconds of one call of `f`.
template <class F>
double per_call_ns(F&& f) {
  std::vector<double> out;
  for (int s = 0; s < kSamples; ++s) {
    const auto start = Clock::now();
    // DoNotOptimize keeps the result observable, so the compiler can't drop the call or the whole
    // loop.
    for (int i = 0; i < kPerSample; ++i) benchmark::DoNotOptimize(f());
    // The two clock reads are spread over 200000 calls: a sample that took 4 ms counts as 20 ns
    // per call.
    out.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kPerSample);
  }
  return median(std::move(out));
}

// Lets a benchmark borrow the test fixture outside a test run. The empty TestBody makes the class
// instantiable, and the using declarations make the fixture's members reachable from the benchmark
// function.
struct Bench final : test_support::ControllerTest {
  Bench() { real_finishing = true; }
  void TestBody() override {}
  using ControllerTest::build;
  using ControllerTest::c;
  using ControllerTest::finisher;
  using ControllerTest::metrics;
  using ControllerTest::on;
  using ControllerTest::session;
};

void BM_DispatchGuardEvaluation(benchmark::State& state) {
  Bench bench;
  bench.build();
  const auto task = Uuid::new_v4().to_string();
  const VoiceFinishInput input{.recording_id = task,
                               .task_id = task,
                               .account_id = "account",
                               .app_name = "unknown",
                               .output = OutputSelection{OutputMode::Raw, std::nullopt, std::nullopt},
                               .target = std::nullopt,
                               .cleanup_capture = std::nullopt,
                               .productivity = std::nullopt,
                               .protected_terms = std::nullopt,
                               .sealed_at = rt::Clock::time_point{},
                               .finish_wait = std::nullopt,
                               .metrics = diagnostics::SharedSessionMetrics(bench.metrics),
                               .account_revision = bench.session->account_revision(),
                               .learning_value = 0,
                               .preset_failure = std::nullopt,
                               .memory_only = false,
                               .force_clipboard = false,
                               .capture_failure = std::nullopt};
  // Starts equal to the input's revision, so the && below goes on to the second load; a mismatch
  // would stop after one and make the baseline too cheap.
  std::atomic<std::uint64_t> revision{input.account_revision};
  std::atomic<bool> flag{false};
  for (auto _ : state) {
    auto [ours, base] = bench.on([&](SessionController& controller) {
      auto guard = bench.finisher->dispatch_guard(controller, rt::Clock::now() + kFinishExpiry, input);
      // Checked once before timing: a guard that refuses may stop at an early condition, and the
      // figure would then cover less than the full evaluation.
      if (!guard()) throw std::runtime_error("the guard refused with nothing waiting");
      const double ours = per_call_ns([&] { return guard(); });
      const double base =
          per_call_ns([&] { return revision.load() == input.account_revision && !flag.load(); });
      return std::pair(ours, base);
    });
    state.counters["guard_ns"] = ours;
    state.counters["baseline_ns"] = base;
    state.counters["ratio"] = base > 0 ? ours / base : 0;
  }
}

// One iteration is enough because per_call_ns repeats by itself: 31 × 200000 is 6.2 million calls
// for the guard and as many for the baseline. The time the framework reports covers both loops
// together, so read the counters instead.
BENCHMARK(BM_DispatchGuardEvaluation)->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace parlino::session
