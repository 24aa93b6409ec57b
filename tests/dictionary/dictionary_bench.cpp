// The dictation start's read of the hot-term cache (500 terms) beside a plain copy of the same
// JSON value, and the CSV term-list parse of 1 MiB beside a plain scan of the same bytes for
// line breaks. Counters: ours_ns, baseline_ns, ratio = ours / baseline (medians).
#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "auth/session_manager.h"
#include "dictionary/client.h"
#include "dictionary/import_export/parse.h"
#include "platform/sim/secret_store.h"

namespace parlino::dictionary {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Times our code and a plain baseline in the same process and reports both medians with their
// ratio. Each benchmark builds its data once, hands both variants to median_ns() and passes the
// results to report(). The median keeps single slow runs from shifting the result; it needs at
// least one value, since it indexes into the list.
double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// runs must be at least 1. An odd number has a true middle value: with 201 runs it is the one at
// index 100 in sorted order.
template <class F>
double median_ns(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  return median(std::move(times));
}

void report(benchmark::State& state, double ours, double base) {
  state.counters["ours_ns"] = ours;
  state.counters["baseline_ns"] = base;
  // A baseline too short for the clock to measure gives a ratio of 0 instead of a division by
  // zero.
  state.counters["ratio"] = base > 0 ? ours / base : 0;
}

void BM_CachedHotSnapshot500(benchmark::State& state) {
  auth::SessionOptions options;
  options.store = std::make_shared<platform::sim::SimSecretStore>();
  auto session = auth::SessionManager::create_with_service("parlino.bench", options);
  auto manager = session.connect("http://127.0.0.1:9").value();
  DictionaryClient client(manager, session, "parlino");
  json entries = json::array();
  for (int i = 0; i < 500; ++i)
    entries.push_back({{"id", fmt::format("e{}", i)}, {"term", fmt::format("term number {}", i)}, {"zone", "hot"},
                       {"version", 3}, {"source", "manual"}, {"created_at", "2026-01-01T10:00:00Z"}});
  // The count has to equal the 500 entries. Otherwise the cache would refuse the snapshot and the
  // loop would time a miss.
  const json zones{{"zones", {{"hot", {{"count", 500}, {"entries", entries}, {"capacity", 500}}}}}};
  const auto revision = manager->account_revision();
  // The snapshot is stored once for all runs, so the reads have to finish before it is 30 s old.
  client.cache_hot_snapshot(revision, client.snapshot_epoch(), rt::Clock::now(), zones);
  for (auto _ : state) {
    const double ours = median_ns(201, [&] {
      auto hot = client.cached_hot_snapshot(revision);
      benchmark::DoNotOptimize(hot);
    });
    const double base = median_ns(201, [&] {
      json copy = zones;
      benchmark::DoNotOptimize(copy);
    });
    report(state, ours, base);
  }
}
// One iteration is enough, because the repetition happens in median_ns(); otherwise the library
// would repeat all 402 runs as often as it sees fit.
BENCHMARK(BM_CachedHotSnapshot500)->Iterations(1)->Unit(benchmark::kMicrosecond);

void BM_CsvParseOneMebibyte(benchmark::State& state) {
  std::string text;
  // A row has between 1,015 and 1,019 bytes, so 999 rows make about 1.02 million bytes. Whichever
  // limit is reached first ends the loop.
  for (int i = 0; text.size() < import_export::kMaxPastedBytes - 64 && i < 999; ++i)
    text += fmt::format("\"term {}\",{},\"{}\"\r\n", i, i, std::string(1000, 'x'));
  for (auto _ : state) {
    const double ours = median_ns(21, [&] {
      auto rows = import_export::parse_file_text(text, "csv");
      benchmark::DoNotOptimize(rows);
    });
    const double base = median_ns(21, [&] {
      auto lines = std::count(text.begin(), text.end(), '\n');
      benchmark::DoNotOptimize(lines);
    });
    state.counters["bytes"] = static_cast<double>(text.size());
    report(state, ours, base);
  }
}
BENCHMARK(BM_CsvParseOneMebibyte)->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace parlino::dictionary
