// Opening the store and reading the whole settings object, on a fresh file (bootstrap included)
// and on a file that is already current.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "history/store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace parlino::history {
namespace {

void OpenFreshAndReadSettings(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      test::TempDir root;
      test::ScopedEnv env;
      env.set("PARLINO_TEST_DATA_ROOT", root.path().string());
      state.ResumeTiming();
      auto store = HistoryStore::open("parlino");
      auto settings = store->ui_settings_snapshot();
      benchmark::DoNotOptimize(settings);
      state.PauseTiming();
      if (!settings) state.SkipWithError(settings.error().message().c_str());
    }
    state.ResumeTiming();
  }
}
BENCHMARK(OpenFreshAndReadSettings)->Unit(benchmark::kMillisecond);

void OpenCurrentAndReadSettings(benchmark::State& state) {
  test::TempDir root;
  test::ScopedEnv env;
  env.set("PARLINO_TEST_DATA_ROOT", root.path().string());
  if (!HistoryStore::open("parlino")) state.SkipWithError("bootstrap failed");
  for (auto _ : state) {
    auto store = HistoryStore::open("parlino");
    auto settings = store->ui_settings_snapshot();
    benchmark::DoNotOptimize(settings);
  }
}
BENCHMARK(OpenCurrentAndReadSettings)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino::history
