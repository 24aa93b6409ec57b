// The checks a dictation's finish makes before it pastes, against the GTK test program over AT-SPI
// under a private Xvfb managed by openbox (its frames make the accessible window larger than the
// client): the caret check (`read_voice_insertion_anchor`, which the finish gives 100 ms), the
// target capture and the re-proof (`capture` and `revalidate`, 500 ms each), and the window list
// they read, and the delivery's proofs of the field around the paste (the receipt's capture before
// it, the check that the receipt still holds, one pass of the read-back after it). Each prints its
// median and p95 beside a raw baseline measured in the same run: one bare AT-SPI read of the
// entry's caret, the least a check of the field can do. Last, the focus monitor's wake-ups per
// second on the idle desktop beside a thread that samples the same identity every 50 ms.
#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "context/anchor.h"
#include "context/capture.h"
#include "context/foreground.h"
#include "context/text.h"
#include "delivery/paste.h"
#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/proc_identity.h"
#include "platform/linux/x11_window_server.h"
#include "support/accessibility_desktop.h"
#include "support/scoped_env.h"

namespace {

using namespace parlino;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ManagedDesktop {
  parlino::test::ScopedEnv env;
  std::unique_ptr<parlino::test::AccessibilityDesktop> desktop;
  std::unique_ptr<parlino::test::GtkTarget> program;
  std::optional<context::TargetContext> target;
  GDBusConnection* raw = nullptr;
  std::string entry_bus, entry_path;
};

ManagedDesktop* managed_desktop() {
  static ManagedDesktop* d = [] {
    auto* d = new ManagedDesktop;
    std::string why_not;
    d->desktop = parlino::test::AccessibilityDesktop::start(why_not);
    if (!d->desktop || !d->desktop->start_window_manager(why_not)) {
      std::fprintf(stderr, "skipped: %s\n", why_not.c_str());
      return d;
    }
    d->env.set("DISPLAY", d->desktop->display()).set("DBUS_SESSION_BUS_ADDRESS", d->desktop->session_bus());
    platform::ax::install_accessibility(
        std::make_shared<platform::linux_desktop::AtspiAccessibility>(d->desktop->accessibility_bus()));
    platform::install_window_server(std::make_shared<platform::linux_desktop::X11WindowServer>());
    platform::install_process_table(std::make_shared<platform::linux_desktop::ProcProcessTable>());
    d->program = parlino::test::GtkTarget::start(*d->desktop, {}, why_not);
    if (d->program) {
      d->program->command("move 420 260");
      d->program->command("front 1");
    }
    for (int i = 0; i < 200 && d->program; ++i) {
      auto t = context::capture();
      if (t && t->role == "AXTextField" && t->typable) {
        d->target = *t;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    d->raw = parlino::test::connect_to_bus(d->desktop->accessibility_bus());
    // The desktop's servers end with the run.
    std::atexit([] {
      auto* d = managed_desktop();
      d->program.reset();
      d->desktop.reset();
    });
    return d;
  }();
  return d;
}

// The focused entry's (bus, path) as the registry binding names it: found once with bare calls.
void find_focused_entry(ManagedDesktop& d) {
  auto call = [&](const char* bus, const char* path, const char* iface, const char* method, GVariant* args,
                  const char* reply) {
    return g_dbus_connection_call_sync(d.raw, bus, path, iface, method, args, G_VARIANT_TYPE(reply),
                                       G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  };
  GVariant* apps = call("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Accessible",
                        "GetChildren", nullptr, "(a(so))");
  if (!apps) return;
  GVariantIter* iter = nullptr;
  g_variant_get(apps, "(a(so))", &iter);
  const char* bus = nullptr;
  const char* path = nullptr;
  while (g_variant_iter_next(iter, "(&s&o)", &bus, &path)) {
    GVariant* id = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "GetConnectionUnixProcessID", g_variant_new("(s)", bus), "(u)");
    guint32 pid = 0;
    if (id) {
      g_variant_get(id, "(u)", &pid);
      g_variant_unref(id);
    }
    if (static_cast<pid_t>(pid) != d.program->pid()) continue;
    GVariantBuilder states;
    g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
    g_variant_builder_add(&states, "i", gint32(1) << 12);  // focused
    g_variant_builder_add(&states, "i", gint32(0));
    GVariant* rule = g_variant_new("(aiia{ss}iaiiasib)", &states, 1, nullptr, 1, nullptr, 1, nullptr, 1, FALSE);
    GVariant* matches = call(bus, "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Collection", "GetMatches",
                             g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, 1u, 1, TRUE), "(a(so))");
    if (matches) {
      GVariantIter* m = nullptr;
      g_variant_get(matches, "(a(so))", &m);
      const char* entry_bus = nullptr;
      const char* entry_path = nullptr;
      if (g_variant_iter_next(m, "(&s&o)", &entry_bus, &entry_path)) {
        d.entry_bus = entry_bus;
        d.entry_path = entry_path;
      }
      g_variant_iter_free(m);
      g_variant_unref(matches);
    }
    break;
  }
  g_variant_iter_free(iter);
  g_variant_unref(apps);
}

// One bare read of the entry's caret offset.
void raw_caret(ManagedDesktop& d) {
  if (d.entry_bus.empty()) find_focused_entry(d);
  GVariant* caret = g_dbus_connection_call_sync(
      d.raw, d.entry_bus.c_str(), d.entry_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.a11y.atspi.Text", "CaretOffset"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr, nullptr);
  if (caret) g_variant_unref(caret);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

template <class F>
void measure(benchmark::State& state, F&& ours) {
  auto* d = managed_desktop();
  if (!d->target) {
    state.SkipWithError("no accessibility desktop, window manager or GTK program");
    return;
  }
  std::vector<double> our_us, raw_us;
  for (auto _ : state) {
    auto start = Clock::now();
    ours(*d);
    auto middle = Clock::now();
    raw_caret(*d);
    auto end = Clock::now();
    our_us.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
    raw_us.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
    state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
  }
  state.counters["median_us"] = percentile(our_us, 0.5);
  state.counters["p95_us"] = percentile(our_us, 0.95);
  state.counters["raw_median_us"] = percentile(raw_us, 0.5);
  state.counters["ratio"] = percentile(our_us, 0.5) / percentile(raw_us, 0.5);
}

// The context switches of this process's thread named `name` (as the kernel keeps it, at most 15
// characters); -1 when none has that name.
long context_switches(std::string_view name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream status(task.path() / "status");
    long total = 0;
    for (std::string row; std::getline(status, row);)
      if (auto colon = row.find("ctxt_switches:"); colon != std::string::npos) total += std::atol(row.c_str() + colon + 15);
    return total;
  }
  return -1;
}

// The focus monitor's wake-ups per second while nothing changes on the desktop, beside a thread that
// samples the same focus identity every 50 ms.
void BM_FocusMonitorIdleWakeups(benchmark::State& state) {
  auto* d = managed_desktop();
  if (!d->target) return state.SkipWithError("no accessibility desktop, window manager or GTK program");
  context::start_focus_monitor();
  std::atomic<bool> stop{false};
  std::thread poll([&] {
    pthread_setname_np(pthread_self(), "bench-poll");
    while (!stop) {
      benchmark::DoNotOptimize(context::native_focus_identity());
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(500ms);  // both have taken their first samples
  double ours = 0, raw = 0;
  for (auto _ : state) {
    const long monitor = context_switches("parlino-focus-m"), poller = context_switches("bench-poll");
    std::this_thread::sleep_for(2s);
    ours = double(context_switches("parlino-focus-m") - monitor) / 2;
    raw = double(context_switches("bench-poll") - poller) / 2;
  }
  stop = true;
  poll.join();
  context::stop_focus_monitor();
  state.counters["wakeups_per_s"] = ours;
  state.counters["poll_wakeups_per_s"] = raw;
  state.counters["ratio"] = raw > 0 ? ours / raw : 0;
}

void BM_CaretCheck(benchmark::State& state) {
  measure(state, [](ManagedDesktop& d) {
    // Unbounded here (10 s), so that the figure is the check's whole work.
    auto anchor = context::read_voice_insertion_anchor(*d.target, context::now() + 10s);
    if (!anchor) std::fprintf(stderr, "caret check failed: %s\n", anchor.error().message().c_str());
    benchmark::DoNotOptimize(anchor);
  });
}
void BM_Capture(benchmark::State& state) {
  measure(state, [](ManagedDesktop&) { benchmark::DoNotOptimize(context::capture()); });
}
void BM_Revalidate(benchmark::State& state) {
  measure(state, [](ManagedDesktop& d) {
    auto proved = context::revalidate(*d.target);
    if (!proved.target) std::fprintf(stderr, "revalidate: %s\n", std::string(context::name(proved.verdict)).c_str());
  });
}
void BM_NativeWindows(benchmark::State& state) {
  measure(state, [](ManagedDesktop&) { benchmark::DoNotOptimize(context::native_windows()); });
}

void BM_ReceiptCapture(benchmark::State& state) {
  measure(state, [](ManagedDesktop& d) {
    auto receipt = delivery::DeliveryReceipt::capture(*d.target, "x");
    if (!receipt) std::fprintf(stderr, "receipt: %s\n", receipt.error().message().c_str());
  });
}
void BM_ReceiptStillReady(benchmark::State& state) {
  auto* d = managed_desktop();
  std::optional<delivery::DeliveryReceipt> receipt;
  if (d->target)
    if (auto captured = delivery::DeliveryReceipt::capture(*d->target, "x")) receipt.emplace(std::move(*captured));
  if (!receipt) return state.SkipWithError("no receipt");
  measure(state, [&](ManagedDesktop&) {
    if (!receipt->still_ready()) std::fprintf(stderr, "the receipt no longer holds\n");
  });
}
void BM_ReadBackPass(benchmark::State& state) {
  measure(state, [](ManagedDesktop& d) {
    const auto token = context::identity_token(*d.target);
    auto same = context::same_focused_text_identity(*d.target, token);
    auto read = context::text_snapshot_for_identity(*d.target, token, delivery::kReceiptLimit);
    if (!same || !*same || !read) std::fprintf(stderr, "read-back pass failed\n");
  });
}

BENCHMARK(BM_FocusMonitorIdleWakeups)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaretCheck)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Capture)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Revalidate)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NativeWindows)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceiptCapture)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceiptStillReady)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadBackPass)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace
