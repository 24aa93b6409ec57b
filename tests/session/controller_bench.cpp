// Median times of the controller's two entries on a warm simulated microphone with the neighbours'
// stand-ins, each beside a raw baseline measured in the same run: a ShortcutDown until its warm-up
// holds an adopted capture, and a DictationClick until its recording is Live (baseline: starting a
// recording session on the same prepared engine and taking its events); and an assistant press in
// another application whose selection read takes 500 ms, until its question records (baseline: a
// page's dictation press until its recording starts). Counters: "median_us", "baseline_us", "ratio".
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "session/bench_report.h"
#include "session/controller_fixture.h"

namespace parlino::session {
namespace {

using test_support::report;
using Clock = std::chrono::steady_clock;
constexpr int kSamples = 301;

struct Bench final : test_support::ControllerTest {
  void TestBody() override {}
  using ControllerTest::build;
  using ControllerTest::kb_now;
  using ControllerTest::pressed;
  using ControllerTest::targets;

  // Times `entry` (run on the runtime) until a recording exists; cancels it untimed.
  template <class Entry>
  std::vector<double> entries(Entry entry, int samples = kSamples) {
    std::vector<double> out;
    for (int i = 0; i < samples; ++i) {
      const auto start = Clock::now();
      await([&](SessionController& controller) { return entry(controller, i); });
      out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (!c->active()) throw std::runtime_error("the entry started no recording");
      on([](SessionController& controller) {
        controller.cancel_active_session("user_cancel");
        return 0;
      });
    }
    return out;
  }

  std::vector<double> baseline() {
    std::vector<double> out;
    for (int i = 0; i < kSamples; ++i) {
      const auto start = Clock::now();
      auto session = SessionControllerTestApi(*c).audio()->start_recording_session("bench").value();
      auto events = session.take_events().value();
      out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      (void)SessionControllerTestApi(*c).audio()->stop_session(std::move(session));
    }
    return out;
  }
};

void BM_ShortcutDownToWarmUp(benchmark::State& state) {
  Bench bench;
  bench.build();
  std::uint64_t family = 0;
  for (auto _ : state) {
    auto ours = bench.entries([&](SessionController& controller, int) {
      ++family;
      return controller.handle_keyboard_event(bench.pressed(family, family, bench.kb_now()), "keyboard_channel");
    });
    report(state, ours, bench.baseline());
  }
}

void BM_DictationClickToLive(benchmark::State& state) {
  Bench bench;
  bench.targets->target = context::TargetContext{"/usr/bin/editor", "AXTextArea", 7, 9, 42, true};
  bench.build();
  for (auto _ : state) {
    auto ours = bench.entries([&](SessionController& controller, int) {
      return controller.handle_keyboard_event(keyboard::DictationClick{7, 9, bench.kb_now()}, "ui_channel");
    });
    report(state, ours, bench.baseline());
  }
}

void BM_AssistantPressToRecordingWithASlowSelection(benchmark::State& state) {
  constexpr int kAssistantSamples = 41;
  Bench bench;
  bench.targets->target = context::TargetContext{"/usr/bin/editor", "AXTextArea", 7, 9, 42, true};
  bench.targets->read_time = std::chrono::milliseconds(500);
  bench.build();
  for (auto _ : state) {
    auto base = bench.entries(
        [&](SessionController& controller, int) {
          return controller.handle_keyboard_event(keyboard::VoiceDown{bench.kb_now()}, "ui_channel");
        },
        kAssistantSamples);
    auto ours = bench.entries(
        [&](SessionController& controller, int) {
          return controller.handle_keyboard_event(keyboard::AssistantDown{bench.kb_now()}, "ui_channel");
        },
        kAssistantSamples);
    report(state, ours, base);
  }
}

BENCHMARK(BM_ShortcutDownToWarmUp)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DictationClickToLive)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AssistantPressToRecordingWithASlowSelection)->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace parlino::session
