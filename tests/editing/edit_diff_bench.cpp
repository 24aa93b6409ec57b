// The character diff at its full work budget (middles of 999 and 999 characters) beside a plain
// LCS table fill over the same characters, and one poll of the field watch on the simulated
// desktop beside a plain bound read of the same field. Counters: ours_ns, baseline_ns,
// ratio = ours / baseline (medians).
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "context/sim_desktop.h"
#include "edit_diff/diff.h"
#include "edit_diff/ime_guard.h"
#include "editing/observation.h"

namespace parlino::editing {
namespace {

using Clock = std::chrono::steady_clock;

double median_ns(int runs, const std::function<void()>& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

void report(benchmark::State& state, double ours, double base) {
  state.counters["ours_ns"] = ours;
  state.counters["baseline_ns"] = base;
  state.counters["ratio"] = base > 0 ? ours / base : 0;
}

void BM_StructuredDiffFullBudget(benchmark::State& state) {
  std::string old_text = "<";
  std::string new_text = "<";
  for (int i = 0; i < 999; ++i) {
    old_text.push_back(static_cast<char>('a' + i % 7));
    new_text.push_back(static_cast<char>('a' + i % 5));
  }
  old_text += ">";
  new_text += ">";
  const std::u32string a(old_text.begin() + 1, old_text.end() - 1);
  const std::u32string b(new_text.begin() + 1, new_text.end() - 1);
  for (auto _ : state) {
    const double ours = median_ns(21, [&] { benchmark::DoNotOptimize(edit_diff::structured_diff(old_text, new_text)); });
    const double base = median_ns(21, [&] {
      std::vector<std::uint16_t> table((a.size() + 1) * (b.size() + 1), 0);
      const std::size_t w = b.size() + 1;
      for (std::size_t i = a.size(); i-- > 0;)
        for (std::size_t j = b.size(); j-- > 0;)
          table[i * w + j] = a[i] == b[j] ? table[(i + 1) * w + j + 1] + 1 : std::max(table[(i + 1) * w + j], table[i * w + j + 1]);
      benchmark::DoNotOptimize(table.data());
    });
    report(state, ours, base);
  }
}
BENCHMARK(BM_StructuredDiffFullBudget)->Iterations(1)->Unit(benchmark::kMicrosecond);


void BM_SimWatchPoll(benchmark::State& state) {
  context::test::SimEditorDesktop desktop;
  const std::string text = "I met Jon yesterday";
  desktop.ax->set(desktop.field, "AXValue", platform::sim::SimAccessibility::text(text));
  desktop.ax->set(desktop.field, "AXNumberOfCharacters", platform::ax::Value{std::int64_t(text.size())});
  desktop.caret(desktop.field, static_cast<std::int64_t>(text.size()));
  const auto target = context::capture().value();
  auto reader = bind_focused_field(target).value();
  for (auto _ : state) {
    // One poll: the focus proof, one bound read and the text checks of an unchanged field.
    const double ours = median_ns(201, [&] {
      const bool same = reader->same_focus();
      auto read = reader->read_bound_snapshot(edit_diff::DIFF_TEXT_LIMIT);
      auto checked = checked_bound_snapshot(std::move(*read), std::nullopt);
      benchmark::DoNotOptimize(same);
      benchmark::DoNotOptimize(edit_diff::noise_equivalent_in_range(text, checked->text, 0, 19));
      benchmark::DoNotOptimize(edit_diff::current_edit_looks_like_ime_composition(text, checked->text));
    });
    const double base = median_ns(201, [&] { benchmark::DoNotOptimize(reader->read_bound_snapshot(edit_diff::DIFF_TEXT_LIMIT)); });
    report(state, ours, base);
  }
}
BENCHMARK(BM_SimWatchPoll)->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace parlino::editing
