// What the session benchmarks share: the median of timed samples and the report of our figure
// beside a raw baseline measured in the same run, as the counters "median_us", "baseline_us" and
// "ratio".
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace parlino::session::test_support {

inline double median_us(std::vector<double> samples) {
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

inline void report(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& base) {
  const double m = median_us(ours);
  const double b = median_us(base);
  state.counters["median_us"] = m;
  state.counters["baseline_us"] = b;
  state.counters["ratio"] = b > 0 ? m / b : 0;
}

}  // namespace parlino::session::test_support
