// Delivery figures: the simulated full road of deliver_inner against the bare platform calls of a
// paste, and the X11 lease of a 30 MiB clipboard (snapshot and restore) against one plain read of
// the same targets by another client.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "context/text.h"
#include "delivery/clipboard_transaction.h"
#include "platform/linux/x11_clipboard.h"
#include "sim_delivery.h"
#include "support/scoped_env.h"
#include "support/x11_selection_client.h"
#include "support/xvfb.h"

namespace parlino::delivery::test {
namespace {

using Clock = std::chrono::steady_clock;

// The fixture outside GoogleTest.
struct Desktop : SimDelivery {
  void TestBody() override {}
  using SimDelivery::captured;
  using SimDelivery::edit;
  using SimDelivery::poster;
  using SimDelivery::clipboard;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_SimFullRoad(benchmark::State& state) {
  Desktop desktop;
  auto target = desktop.captured();
  std::vector<double> ours, raw;
  for (auto _ : state) {
    desktop.edit(u"hello world", 5, 0);
    auto t0 = Clock::now();
    auto delivered = deliver_inner(target, "abc", std::nullopt, [] { return true; }, [] { return true; }, {});
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(delivered);
    // The bare calls of one paste: write the text, post the shortcut, read the field once.
    desktop.edit(u"hello world", 5, 0);
    auto t2 = Clock::now();
    {
      auto pasteboard = platform::clipboard()->open();
      std::vector<platform::ClipboardItem> item{text_item("abc")};
      (void)(*pasteboard)->clear();
      (void)(*pasteboard)->write(item);
      platform::key_poster()->create(platform::SyntheticShortcut::Paste, target.window_number)->post();
      benchmark::DoNotOptimize(context::capture_text(target, context::kTextLimit));
    }
    auto t3 = Clock::now();
    ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    raw.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
  }
  state.counters["ours_median_us"] = median(ours);
  state.counters["raw_median_us"] = median(raw);
  state.counters["ratio"] = median(ours) / median(raw);
}
BENCHMARK(BM_SimFullRoad)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_X11Lease30MiB(benchmark::State& state) {
  std::string why_not;
  auto xvfb = parlino::test::Xvfb::start(why_not);
  if (!xvfb) {
    state.SkipWithError(why_not.c_str());
    return;
  }
  parlino::test::ScopedEnv env;
  env.set("DISPLAY", xvfb->display());
  platform::install_clipboard(std::make_shared<platform::linux_desktop::X11Clipboard>());
  auto other = parlino::test::SelectionClient::open(xvfb->display());
  parlino::test::SelectionClient::Targets six;
  for (int i = 0; i < 6; ++i)
    six.emplace_back("application/x-part-" + std::to_string(i), std::string(5 * 1024 * 1024, char('a' + i)));
  std::vector<double> ours, raw;
  for (auto _ : state) {
    other->own("CLIPBOARD", six);
    auto t0 = Clock::now();
    {
      auto tx = ClipboardPasteTransaction::begin("t", "7e0c3d9a-2b1f-4a8e-9c6d-5f4e3b2a1c0d", {},
                                                 std::unique_lock(INSERTION_LOCK));
      if (!tx || !*tx) {
        state.SkipWithError("the lease was refused");
        break;
      }
      (void)ClipboardPasteTransaction::restore_if_unchanged(std::move(*tx));
    }
    auto t1 = Clock::now();
    // Baseline: another client reads the same six targets once (served by us, so the same bytes cross).
    auto t2 = Clock::now();
    for (const auto& [name, _] : six) benchmark::DoNotOptimize(other->read("CLIPBOARD", name));
    auto t3 = Clock::now();
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    raw.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  platform::install_clipboard(nullptr);
  state.counters["ours_median_ms"] = median(ours);
  state.counters["raw_median_ms"] = median(raw);
  state.counters["ratio"] = median(ours) / median(raw);
}
BENCHMARK(BM_X11Lease30MiB)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino::delivery::test
