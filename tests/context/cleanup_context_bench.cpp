// Cleanup context: the median of `normalized_for_policy` on a worst-case record (32 nearby texts
// of 200 characters, full input fragments, a 600-byte policy, so the shrinking loop runs to its
// end) beside one compact serialisation of the same record (the least any size check costs), and
// the median of one capture on the simulated desktop from the post to the stored outcome beside
// the bare read it makes (`capture_cleanup_text` of the same field on the calling thread).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

#include "context/cleanup/capture.h"
#include "context/text.h"
#include "sim_desktop.h"

namespace {

using namespace parlino;
using namespace parlino::context::cleanup;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Our median beside the raw baseline's, and their ratio.
void report(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& raw) {
  state.counters["median_us"] = median(ours);
  state.counters["raw_median_us"] = median(raw);
  state.counters["ratio"] = median(ours) / median(raw);
}

CleanupContextV1 worst_case() {
  CleanupContextV1 r;
  r.document.window_title = TextFragment{std::string(256, 'w'), false, false};
  r.document.page_title = TextFragment{std::string(256, 'p'), false, false};
  r.document.url = "https://example.com/" + std::string(400, 'u');
  r.input.before = TextFragment{std::string(1500, 'b'), false, false};
  r.input.selected = TextFragment{std::string(2000, 's'), false, false};
  r.input.after = TextFragment{std::string(1000, 'a'), false, false};
  for (int i = 0; i < 32; ++i)
    r.nearby_text.push_back({NearbyTextSource::VisibleWindow, TextFragment{std::string(200, 'n'), false, false}});
  return r;
}

void BM_NormalizedForPolicy(benchmark::State& state) {
  const CleanupContextV1 record = worst_case();
  std::vector<double> ours, raw;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto normalized = CleanupContextV1::normalized_for_policy(record, {1, 600});
    const auto middle = Clock::now();
    auto bytes = write_compact(record).size();
    const auto end = Clock::now();
    benchmark::DoNotOptimize(normalized);
    benchmark::DoNotOptimize(bytes);
    ours.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
    raw.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
    state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
  }
  report(state, ours, raw);
}

// The simulated desktop of the context tests, outside a test.
struct Desktop : context::test::SimDesktop {
  using SimDesktop::captured;
  void TestBody() override {}
};

void BM_SimCapture(benchmark::State& state) {
  Desktop desktop;
  configure_cleanup_context(true);
  const context::TargetContext target = desktop.captured();
  std::vector<double> ours, raw;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto handle = CleanupContextCapture::create(target, "rec");
    while (worker_busy()) std::this_thread::yield();
    const auto middle = Clock::now();
    auto snapshot = context::capture_cleanup_text(target, kCaptureTextLimit,
                                                  std::make_shared<const std::function<bool()>>([] { return true; }));
    const auto end = Clock::now();
    if (handle.stats().status != "partial" || !snapshot) state.SkipWithError("capture failed");
    ours.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
    raw.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
    state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
  }
  report(state, ours, raw);
}

BENCHMARK(BM_NormalizedForPolicy)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimCapture)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
