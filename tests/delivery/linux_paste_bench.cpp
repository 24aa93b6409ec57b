// The voice delivery on the Linux desktop as a dictation's finish makes it, from the call to the
// text in the field: the GTK test program's focused entry under a private Xvfb managed by openbox,
// read over AT-SPI, the X11 clipboard and XTest. Each run captures the target as a recording's
// start does, releases the stopping key long enough before for the modifier guard to pass, and
// delivers with the dispatch guard (the caret anchor, the delivery claim) and a caller's guard. It
// prints the median and p90 of the call (which returns once the read-back found the text) and of
// each proof, beside one bare AT-SPI read of the entry's text and caret measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "context/capture.h"
#include "delivery/delivery.h"
#include "delivery/paste.h"
#include "keyboard/key_verdict.h"
#include "keyboard/state.h"
#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/proc_identity.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_key_poster.h"
#include "platform/linux/x11_keyboard.h"
#include "platform/linux/x11_window_server.h"
#include "support/accessibility_desktop.h"
#include "support/bare_text_read.h"
#include "support/recording_session_metrics.h"
#include "support/scoped_env.h"

namespace {

using namespace parlino;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kText = "dictated";

struct Desktop {
  test::ScopedEnv env;
  std::unique_ptr<test::AccessibilityDesktop> desktop;
  std::unique_ptr<test::GtkTarget> program;
  std::optional<context::TargetContext> target;
  std::unique_ptr<test::BareTextRead> bare;
  std::string why_not;
};

Desktop* desktop() {
  static Desktop* d = [] {
    auto* d = new Desktop;
    d->desktop = test::AccessibilityDesktop::start(d->why_not);
    if (!d->desktop || !d->desktop->start_window_manager(d->why_not)) return d;
    d->env.set("DISPLAY", d->desktop->display()).set("DBUS_SESSION_BUS_ADDRESS", d->desktop->session_bus());
    platform::ax::install_accessibility(
        std::make_shared<platform::linux_desktop::AtspiAccessibility>(d->desktop->accessibility_bus()));
    platform::install_window_server(std::make_shared<platform::linux_desktop::X11WindowServer>());
    platform::install_process_table(std::make_shared<platform::linux_desktop::ProcProcessTable>());
    platform::install_keyboard_platform(std::make_shared<platform::linux_desktop::X11Keyboard>());
    platform::install_clipboard(std::make_shared<platform::linux_desktop::X11Clipboard>());
    platform::install_key_poster(std::make_shared<platform::linux_desktop::X11KeyPoster>());
    d->program = test::GtkTarget::start(*d->desktop, {}, d->why_not);
    if (!d->program) return d;
    d->program->command("move 420 260");
    d->program->command("front 1");
    for (int i = 0; i < 200; ++i) {
      auto t = context::capture();
      if (t && t->role == "AXTextField" && t->typable) {
        d->target = *t;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (!d->target) d->why_not = "the GTK entry never had the focus";
    d->bare = test::BareTextRead::find(d->desktop->accessibility_bus(), d->program->pid());
    std::atexit([] {
      auto* d = desktop();
      d->bare.reset();
      d->program.reset();
      d->desktop.reset();
    });
    return d;
  }();
  return d;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double ms_since(Clock::time_point from) { return std::chrono::duration<double, std::milli>(Clock::now() - from).count(); }

void BM_VoiceDeliveryToText(benchmark::State& state) {
  auto* d = desktop();
  if (!d->target || !d->bare) {
    state.SkipWithError(("no desktop, window manager, GTK entry or AT-SPI: " + d->why_not).c_str());
    return;
  }
  std::vector<double> ours, bare, receipt, revalidate, ready;
  int unconfirmed = 0;
  // The road's own stage timers (the two re-proofs' sum under one name).
  std::map<std::string, std::vector<double>> stages{{"target_revalidate_ms", {}}, {"clipboard_prepare_ms", {}},
                                                    {"paste_send_ms", {}},        {"insert_verify_ms", {}},
                                                    {"clipboard_restore_ms", {}}, {"modifier_wait_ms", {}}};
  for (auto _ : state) {
    d->program->command("clear");
    // The stopping key's release, long enough ago for the modifier guard.
    keyboard::note_modifier_event(keyboard::kSideModifiers[5], false);  // right Alt
    std::this_thread::sleep_for(35ms);
    // The proofs alone, each as the road runs it.
    auto start = Clock::now();
    auto taken = delivery::DeliveryReceipt::capture(*d->target, kText);
    receipt.push_back(ms_since(start));
    start = Clock::now();
    benchmark::DoNotOptimize(context::revalidate(*d->target));
    revalidate.push_back(ms_since(start));
    if (taken) {
      start = Clock::now();
      benchmark::DoNotOptimize(taken->still_ready());
      ready.push_back(ms_since(start));
    }
    auto record = std::make_shared<test::RecordingSessionMetrics>();
    start = Clock::now();
    auto delivered = delivery::deliver_with_dispatch_guard(*d->target, kText, diagnostics::SharedSessionMetrics(record),
                                                           [] { return true; }, [] { return Result<bool>(true); }, {});
    const double took = ms_since(start);
    if (!delivered) {
      state.SkipWithError(delivered.error().message().c_str());
      return;
    }
    if (delivered->method != delivery::DeliveryMethod::AutoInsert) {
      ++unconfirmed;
      continue;
    }
    ours.push_back(took);
    for (auto& [stage, values] : stages)
      values.push_back(std::chrono::duration<double, std::milli>(record->duration(stage).value_or(rt::Clock::duration::zero())).count());
    start = Clock::now();
    d->bare->read();
    bare.push_back(ms_since(start));
    state.SetIterationTime(took / 1000);
  }
  const double median = percentile(ours, 0.5), base = percentile(bare, 0.5);
  state.counters["delivery_median_ms"] = median;
  state.counters["delivery_p90_ms"] = percentile(ours, 0.9);
  state.counters["receipt_median_ms"] = percentile(receipt, 0.5);
  state.counters["revalidate_median_ms"] = percentile(revalidate, 0.5);
  state.counters["still_ready_median_ms"] = percentile(ready, 0.5);
  state.counters["bare_read_median_ms"] = base;
  state.counters["ratio"] = base > 0 ? median / base : 0;
  state.counters["not_auto_inserted"] = unconfirmed;
  for (const auto& [stage, values] : stages) state.counters["road_" + stage] = percentile(values, 0.5);
}
BENCHMARK(BM_VoiceDeliveryToText)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
