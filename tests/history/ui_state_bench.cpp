// The home view at 100,000 history rows (two accounts, about 1,000 days of dictations): the first
// page and the page at offset 50,000, against the rescanning queries on the same file in the same
// run; and at 1,000,000 rows over 5,000 days in a zone with daylight saving, against one rescan.
// Counters: ours_ms and rescan_ms (medians), ratio. And the views before and after ANALYZE.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "history/store.h"
#include "support/history_rescan.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace parlino::history {
namespace {

using Clock = std::chrono::steady_clock;

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

Result<void> fill(const HistoryStore& store, int rows, int days) {
  static const char* const kWords[] = {"please", "send", "the", "report", "to", "Anna", "tomorrow", "morning",
                                       "我们", "明天", "见", "meeting", "notes", "draft", "🙂", "thanks"};
  std::mt19937 random(7);
  auto connection = PARLINO_TRY(store.connect());
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  auto row = PARLINO_TRY(connection.prepare(
      "INSERT INTO history (created_at, raw_text, clean_text, target_app, delivery_method, session_id, status, "
      "duration_ms, source) VALUES (strftime('%Y-%m-%dT%H:%M:%SZ', ?1, 'unixepoch'), ?2, ?2, ?3, 'paste', ?4, ?5, "
      "?6, 'speech')"));
  auto owner = PARLINO_TRY(connection.prepare("INSERT INTO recording_owners (session_id, account) VALUES (?1, ?2)"));
  const std::int64_t start = 1'640'995'200;  // 2022-01-01
  const int per_day = rows / days;
  for (int i = 0; i < rows; ++i) {
    std::string text;
    for (int w = 0, n = 4 + static_cast<int>(random() % 20); w < n; ++w) text += fmt::format("{} ", kWords[random() % 16]);
    const std::int64_t at = start + (i / per_day) * 86400 + 7 * 3600 + static_cast<std::int64_t>(random() % (12 * 3600));
    const std::string session = fmt::format("s{}", i);
    PARLINO_TRY(owner.reset());
    PARLINO_TRY(owner.bind_all(session, i % 10 == 0 ? "B" : "A"));
    PARLINO_TRY(owner.run());
    PARLINO_TRY(row.reset());
    PARLINO_TRY(row.bind_all(at, text, fmt::format("App{}", random() % 12), session,
                             random() % 20 == 0 ? "error" : "completed", std::int64_t(random() % 60000)));
    PARLINO_TRY(row.run());
  }
  return transaction.commit();
}

void home_view(benchmark::State& state, int rows, int days, std::uint32_t offset, int rescans) {
  test::TempDir root;
  test::ScopedEnv env;
  env.set("PARLINO_TEST_DATA_ROOT", root.path().string());
  auto store = HistoryStore::open("parlino");
  if (!store || !fill(*store, rows, days)) {
    state.SkipWithError("cannot build the history");
    return;
  }
  // The first call measures the text units of the new rows once.
  if (!store->ui_state_for_account("Parlino", "parlino", 20, 0, "A")) state.SkipWithError("first call failed");

  std::vector<double> ours, rescan;
  for (auto _ : state) {
    for (int i = 0; i < 30; ++i) {
      auto start = Clock::now();
      auto view = store->ui_state_for_account("Parlino", "parlino", 20, offset, "A");
      ours.push_back(millis_since(start));
      if (!view) state.SkipWithError(view.error().report().c_str());
    }
    for (int i = 0; i < rescans; ++i) {
      auto connection = store->connect();
      auto start = Clock::now();
      auto view = test::rescan_home_view(*connection, 20, offset, "A");
      rescan.push_back(millis_since(start));
      if (!view) state.SkipWithError(view.error().report().c_str());
    }
  }
  const double o = median(ours), r = median(rescan);
  state.counters["ours_ms"] = o;
  state.counters["rescan_ms"] = r;
  state.counters["ratio"] = o / r;
}
void HomeViewAt100kRows(benchmark::State& state) {
  home_view(state, 100'000, 1'000, static_cast<std::uint32_t>(state.range(0)), 3);
}
BENCHMARK(HomeViewAt100kRows)->Arg(0)->Arg(50'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Statistics that a person's SQLite tools may add (ANALYZE) must not turn the planner away from
// the indexes the views rely on: the home view (Arg: offset) and the History list's first page of
// "All" and of the Dictations tab before and after ANALYZE on the same file. Counters: before_ms,
// after_ms (medians of the three reads summed), ratio = after / before.
void ViewsAt100kRowsAfterAnalyze(benchmark::State& state) {
  test::TempDir root;
  test::ScopedEnv env;
  env.set("PARLINO_TEST_DATA_ROOT", root.path().string());
  auto store = HistoryStore::open("parlino");
  if (!store || !fill(*store, 100'000, 1'000)) return state.SkipWithError("cannot build the history");
  if (!store->ui_state_for_account("Parlino", "parlino", 20, 0, "A")) return state.SkipWithError("first call failed");
  const auto offset = static_cast<std::uint32_t>(state.range(0));
  auto measure = [&]() -> double {
    std::vector<double> runs;
    for (int i = 0; i < 15; ++i) {
      const auto start = Clock::now();
      auto view = store->ui_state_for_account("Parlino", "parlino", 20, offset, "A");
      auto all = store->history_list_for_account("A", "all", "", std::nullopt, 50);
      auto voice = store->history_list_for_account("A", "voice", "", std::nullopt, 50);
      runs.push_back(millis_since(start));
      if (!view || !all || !voice) state.SkipWithError("a view failed");
    }
    return median(runs);
  };
  for (auto _ : state) {
    const double before = measure();
    auto connection = store->connect();
    if (!connection || !connection->execute("ANALYZE")) return state.SkipWithError("ANALYZE failed");
    const double after = measure();
    state.counters["before_ms"] = before;
    state.counters["after_ms"] = after;
    state.counters["ratio"] = after / before;
  }
}
BENCHMARK(ViewsAt100kRowsAfterAnalyze)->Arg(0)->Arg(50'000)->Iterations(1)->Unit(benchmark::kMillisecond);

void HomeViewAt1MRows5000Days(benchmark::State& state) {
  {
    test::ScopedEnv zone;
    zone.set("TZ", "Europe/Berlin");
    ::tzset();
    home_view(state, 1'000'000, 5'000, 0, 1);
  }
  ::tzset();
}
BENCHMARK(HomeViewAt1MRows5000Days)->Iterations(1)->Unit(benchmark::kMillisecond);

// Summaries an upgrade left stale at 1,000,000 rows: the reopen and the first view answer at once
// from the newest rows while the rest is added a batch per transaction. Counters: open_ms and
// first_view_ms (ours), refill_s and longest_step_ms (the background work), rescan_ms (the
// view computed from the rows, the same run's baseline), ratio (first_view_ms to rescan_ms).
void StaleSummariesAt1MRows(benchmark::State& state) {
  test::TempDir root;
  test::ScopedEnv env;
  env.set("PARLINO_TEST_DATA_ROOT", root.path().string());
  auto store = HistoryStore::open("parlino");
  if (!store || !fill(*store, 1'000'000, 5'000)) {
    state.SkipWithError("cannot build the history");
    return;
  }
  if (auto c = store->connect(); !c || !c->execute("UPDATE history_summary_meta SET version = version + 1")) {
    state.SkipWithError("cannot age the summaries");
    return;
  }
  for (auto _ : state) {
    auto start = Clock::now();
    auto reopened = HistoryStore::open("parlino");
    const double open_ms = millis_since(start);
    if (!reopened) state.SkipWithError(reopened.error().report().c_str());
    start = Clock::now();
    auto view = store->ui_state_for_account("Parlino", "parlino", 20, 0, "A");
    const double first_view_ms = millis_since(start);
    if (!view) state.SkipWithError(view.error().report().c_str());
    double longest = 0;
    const auto refill = Clock::now();
    for (;;) {
      start = Clock::now();
      auto step = store->extend_summaries();
      longest = std::max(longest, millis_since(start));
      if (!step) state.SkipWithError(step.error().report().c_str());
      if (!step || *step != summaries::Backfill::Progressed) break;
    }
    const double refill_s = millis_since(refill) / 1000.0;
    auto connection = store->connect();
    start = Clock::now();
    auto rescanned = test::rescan_home_view(*connection, 20, 0, "A");
    const double rescan_ms = millis_since(start);
    if (!rescanned) state.SkipWithError(rescanned.error().report().c_str());
    state.counters["open_ms"] = open_ms;
    state.counters["first_view_ms"] = first_view_ms;
    state.counters["refill_s"] = refill_s;
    state.counters["longest_step_ms"] = longest;
    state.counters["rescan_ms"] = rescan_ms;
    state.counters["ratio"] = first_view_ms / rescan_ms;
  }
}
BENCHMARK(StaleSummariesAt1MRows)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino::history
