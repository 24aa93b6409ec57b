// Median time of a dictation stop, from the finish_active call to its return, after 60 s of 16 kHz
// samples were captured, on a controller with the real finishing and the neighbours' stand-ins;
// beside a raw baseline measured in the same run: a plain copy of the same 60 s of samples.
// Counters: "median_us", "baseline_us", "ratio".
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "session/bench_report.h"
#include "session/controller_fixture.h"

namespace parlino::session {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSamples = 31;
constexpr std::size_t kRate = 16000;
constexpr std::size_t kCaptured = 60 * kRate;

std::vector<std::int16_t> tone(std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / kRate));
  return out;
}

double us_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Bench final : test_support::ControllerTest {
  Bench() { real_finishing = true; }
  void TestBody() override {}
  using ControllerTest::build;

  // One recording that captured `pcm`, its stop timed; the finish it spawned is stopped untimed.
  double stop_once() {
    await([](SessionController& controller) {
      return controller.handle_keyboard_event(keyboard::VoiceDown{to_keyboard(rt::Clock::now())}, "ui_channel");
    });
    if (!c->active()) throw std::runtime_error("no recording started");
    for (std::size_t at = 0; at < pcm.size(); at += kRate)
      if (!host->last_stream()->feed(std::span<const std::int16_t>(pcm.data() + at, kRate)))
        throw std::runtime_error("the microphone took no samples");
    run(rt::advance(std::chrono::seconds(0)));
    double elapsed = 0;
    await([this, &elapsed](SessionController& controller) { return timed_stop(controller, elapsed); });
    if (c->active() || !finisher->running()) throw std::runtime_error("the stop spawned no finish");
    on([this](SessionController& controller) {
      finisher->stop_voice_finishes(controller);
      return 0;
    });
    for (int i = 0; i < 5; ++i) run(rt::advance(std::chrono::seconds(0)));
    while (finisher->updates().try_recv()) {
    }
    std::lock_guard lock(asr->m);
    asr->audio.clear();
    return elapsed;
  }
  rt::Task<void> timed_stop(SessionController& controller, double& elapsed) {
    const auto start = Clock::now();
    co_await controller.finish_active("voice_bar", false);
    elapsed = us_since(start);
  }

  std::vector<double> baseline() const {
    std::vector<double> out;
    for (int i = 0; i < kSamples; ++i) {
      const auto start = Clock::now();
      std::vector<std::int16_t> copy(pcm);
      benchmark::DoNotOptimize(copy.data());
      out.push_back(us_since(start));
    }
    return out;
  }

  const std::vector<std::int16_t> pcm = tone(kCaptured);
};

void BM_DictationStopAfterSixtySeconds(benchmark::State& state) {
  Bench bench;
  bench.build();
  for (auto _ : state) {
    std::vector<double> ours;
    for (int i = 0; i < kSamples; ++i) ours.push_back(bench.stop_once());
    test_support::report(state, ours, bench.baseline());
  }
}

BENCHMARK(BM_DictationStopAfterSixtySeconds)->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace parlino::session
