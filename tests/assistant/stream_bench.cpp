// Median time to parse and apply one streamed delta line, beside a plain JSON parse of the same
// line's payload measured in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "assistant/stream.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLines = 2000;
constexpr int kRounds = 15;

// Takes a copy so the caller's order is kept. With 15 rounds the middle element is the exact
// median.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void ParseAndApplyDeltaLines(benchmark::State& state) {
  using namespace parlino::assistant;
  const std::string line = "data: {\"delta\":\"a few words of the answer \",\"delivery\":\"reply\"}\n";
  // Drops the six characters of "data: "; the newline left at the end is whitespace to the JSON
  // parser.
  const std::string payload = line.substr(6);
  std::vector<double> ours;
  std::vector<double> raw;
  std::size_t sink = 0;
  for (auto _ : state)
  for (int round = 0; round < kRounds; ++round) {
    // The answer grows by 26 characters a line, or 52,000 over 2,000 lines. A fresh runtime each
    // round keeps it below the 100,000 character limit, which would otherwise make a later round
    // fail.
    AssistantRuntime runtime;
    const auto start = Clock::now();
    for (int i = 0; i < kLines; ++i) {
      auto parsed = parse_stream_line(line);
      // Three failures are told apart here: a parse error, a line that yields no event, and a
      // refused apply.
      if (!parsed || !*parsed || !apply_stream_output(runtime, (*parsed)->event)) {
        state.SkipWithError("a line failed");
        return;
      }
      runtime.status = "streaming";
      // The timed work also builds the card payload. Summing sizes into a printed total keeps the
      // results in use.
      sink += delta_payload(runtime, (*parsed)->event.delta).size();
    }
    ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kLines);
    const auto raw_start = Clock::now();
    for (int i = 0; i < kLines; ++i) sink += nlohmann::json::parse(payload).size();
    raw.push_back(std::chrono::duration<double, std::micro>(Clock::now() - raw_start).count() / kLines);
  }
  const double a = median(ours);
  const double b = median(raw);
  std::printf("delta line parsed and applied: %.2f us (median of %d rounds of %d lines)\n", a, kRounds, kLines);
  std::printf("raw JSON parse of the payload:  %.2f us\n", b);
  std::printf("ratio: %.2fx (sink %zu)\n", a / b, sink);
  state.counters["ours_us"] = a;
  state.counters["raw_us"] = b;
  state.counters["ratio"] = a / b;
}
}  // namespace

// One iteration is enough because the function runs its own rounds and reports their medians.
BENCHMARK(ParseAndApplyDeltaLines)->Iterations(1)->Unit(benchmark::kMillisecond);
