// Target capture against the GTK test program over AT-SPI under a private Xvfb and accessibility
// bus: median and p95 of `capture`, `revalidate` and a 10,000-character `capture_text`, each beside
// a raw baseline measured in the same run (one bare AT-SPI GetText of the same entry, the whole
// round trip a capture cannot do with less), one poll of the post-insert field watch over the same
// 10,000 characters against that baseline too, and the focus monitor's CPU milliseconds per second.
#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <thread>

#include "context/text.h"
#include "editing/observation.h"
#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/proc_identity.h"
#include "platform/linux/x11_window_server.h"
#include "support/accessibility_desktop.h"
#include "support/scoped_env.h"

namespace {

using namespace parlino;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Desktop {
  parlino::test::ScopedEnv env;
  std::unique_ptr<parlino::test::AccessibilityDesktop> desktop;
  std::unique_ptr<parlino::test::GtkTarget> program;
  std::optional<context::TargetContext> target;
  GDBusConnection* raw = nullptr;
  std::string entry_bus, entry_path;
};

Desktop* desktop() {
  static Desktop* d = [] {
    auto* d = new Desktop;
    std::string why_not;
    d->desktop = parlino::test::AccessibilityDesktop::start(why_not);
    if (!d->desktop) {
      std::fprintf(stderr, "skipped: %s\n", why_not.c_str());
      return d;
    }
    d->env.set("DISPLAY", d->desktop->display()).set("DBUS_SESSION_BUS_ADDRESS", d->desktop->session_bus());
    platform::ax::install_accessibility(
        std::make_shared<platform::linux_desktop::AtspiAccessibility>(d->desktop->accessibility_bus()));
    platform::install_window_server(std::make_shared<platform::linux_desktop::X11WindowServer>());
    platform::install_process_table(std::make_shared<platform::linux_desktop::ProcProcessTable>());
    d->program = parlino::test::GtkTarget::start(*d->desktop, {"--text-length", "10000"}, why_not);
    for (int i = 0; i < 200 && d->program; ++i) {
      auto t = context::capture();
      if (t && t->role == "AXTextField") {
        d->target = *t;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    d->raw = parlino::test::connect_to_bus(d->desktop->accessibility_bus());
    return d;
  }();
  return d;
}

GVariant* raw_call(Desktop& d, const char* bus, const char* path, const char* iface, const char* method,
                   GVariant* args, const char* reply) {
  return g_dbus_connection_call_sync(d.raw, bus, path, iface, method, args, G_VARIANT_TYPE(reply),
                                     G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
}

// The focused entry's (bus, path), found once with bare calls: the registry's applications, the
// one of the program's pid, its focused descendant.
void find_entry(Desktop& d) {
  GVariant* apps = raw_call(d, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                            "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))");
  if (!apps) return;
  GVariantIter* iter = nullptr;
  g_variant_get(apps, "(a(so))", &iter);
  const char* bus = nullptr;
  const char* path = nullptr;
  while (g_variant_iter_next(iter, "(&s&o)", &bus, &path)) {
    GVariant* id = raw_call(d, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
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
    GVariant* matches = raw_call(d, bus, "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Collection",
                                 "GetMatches", g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, 1u, 1, TRUE), "(a(so))");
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

// One bare GetText of the whole entry.
void raw_get_text(Desktop& d) {
  if (d.entry_bus.empty()) find_entry(d);
  GVariant* text = raw_call(d, d.entry_bus.c_str(), d.entry_path.c_str(), "org.a11y.atspi.Text", "GetText",
                            g_variant_new("(ii)", 0, -1), "(s)");
  if (text) g_variant_unref(text);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

template <class F>
void measure(benchmark::State& state, F&& ours) {
  auto* d = desktop();
  if (!d->target) {
    state.SkipWithError("no accessibility desktop or GTK program");
    return;
  }
  std::vector<double> our_us, raw_us;
  for (auto _ : state) {
    auto start = Clock::now();
    ours(*d);
    auto middle = Clock::now();
    raw_get_text(*d);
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

void BM_Capture(benchmark::State& state) {
  measure(state, [](Desktop&) { benchmark::DoNotOptimize(context::capture()); });
}
void BM_Revalidate(benchmark::State& state) {
  measure(state, [](Desktop& d) { benchmark::DoNotOptimize(context::revalidate(*d.target)); });
}
void BM_CaptureText10000(benchmark::State& state) {
  measure(state, [](Desktop& d) {
    auto snapshot = context::capture_text(*d.target, context::kTextLimit);
    if (!snapshot || snapshot->text.size() != 10000) std::fprintf(stderr, "capture_text failed\n");
    benchmark::DoNotOptimize(snapshot);
  });
}

// One poll of the watch: the focus proof and the bound read of the whole entry.
void BM_WatchRead10000(benchmark::State& state) {
  std::unique_ptr<editing::BoundTextReader> reader;
  if (auto* d = desktop(); d->target)
    if (auto bound = editing::bind_focused_field(*d->target)) reader = std::move(*bound);
  if (!reader) {
    state.SkipWithError("no accessibility desktop, GTK program or bound field");
    return;
  }
  measure(state, [&](Desktop&) {
    benchmark::DoNotOptimize(reader->same_focus());
    auto read = reader->read_bound_snapshot(edit_diff::DIFF_TEXT_LIMIT);
    if (!read || read->text.size() != 10000) std::fprintf(stderr, "watch read failed\n");
    benchmark::DoNotOptimize(read);
  });
}

// CPU time of the monitor's work for one second of samples (20 samples, 50 ms apart), beside the
// bare window-server calls each sample needs.
void BM_FocusMonitorCpuPerSecond(benchmark::State& state) {
  auto* d = desktop();
  if (!d->target) {
    state.SkipWithError("no accessibility desktop or GTK program");
    return;
  }
  auto cpu_ms = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
  };
  double ours = 0, raw = 0;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      auto a = cpu_ms();
      benchmark::DoNotOptimize(context::native_focus_identity());
      auto b = cpu_ms();
      auto server = platform::window_server();
      benchmark::DoNotOptimize(server->frontmost_pid());
      benchmark::DoNotOptimize(server->on_screen_windows());
      auto c = cpu_ms();
      ours += b - a;
      raw += c - b;
    }
  }
  auto seconds = double(state.iterations());
  state.counters["cpu_ms_per_s"] = ours / seconds;
  state.counters["raw_cpu_ms_per_s"] = raw / seconds;
  state.counters["ratio"] = raw > 0 ? ours / raw : 0;
}

BENCHMARK(BM_Capture)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Revalidate)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureText10000)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WatchRead10000)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FocusMonitorCpuPerSecond)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
