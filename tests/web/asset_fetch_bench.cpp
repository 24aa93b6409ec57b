// Fetch of the largest compiled asset (lookup and Brotli decoding through 4 KiB staging buffers into
// a buffer that starts at the compressed size), beside a raw baseline: libbrotli's one-shot decoder
// writing the same body into a buffer already sized for it. Counters: "median_us", "baseline_us",
// "ratio", "bytes".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <brotli/decode.h>

#include "assets/asset_table.h"

namespace parlino::assets {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSamples = 31;

double median(std::vector<double> xs) {
  std::nth_element(xs.begin(), xs.begin() + xs.size() / 2, xs.end());
  return xs[xs.size() / 2];
}

template <class F>
double time_us(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void LargestAssetFetch(benchmark::State& state) {
  const AssetTable& table = web_assets();
  const auto entries = table.enumerate();
  const auto largest = std::max_element(entries.begin(), entries.end(),
                                        [](const AssetEntry& a, const AssetEntry& b) { return a.body.size() < b.body.size(); });
  if (largest == entries.end()) {
    state.SkipWithError("the table is empty");
    return;
  }
  const std::string key(largest->key);
  const auto expected = table.fetch(key);
  if (!expected) {
    state.SkipWithError("the largest asset does not decode");
    return;
  }
  std::vector<double> ours, raw;
  std::string out(expected->size(), '\0');
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      ours.push_back(time_us([&] { benchmark::DoNotOptimize(table.fetch(key)); }));
      raw.push_back(time_us([&] {
        std::size_t size = out.size();
        BrotliDecoderDecompress(largest->body.size(), reinterpret_cast<const std::uint8_t*>(largest->body.data()), &size,
                                reinterpret_cast<std::uint8_t*>(out.data()));
        benchmark::DoNotOptimize(out.data());
      }));
    }
  }
  if (out != *expected) {
    state.SkipWithError("the baseline decoded other bytes");
    return;
  }
  const double m = median(ours), b = median(raw);
  state.SetLabel(key);
  state.counters["bytes"] = static_cast<double>(expected->size());
  state.counters["median_us"] = m;
  state.counters["baseline_us"] = b;
  state.counters["ratio"] = b > 0 ? m / b : 0;
}

BENCHMARK(LargestAssetFetch)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino::assets
