// What the running application costs as a person pays it, on the private Linux desktop of the
// end-to-end tests (Xvfb with openbox, PulseAudio, the session bus with gnome-keyring, the
// development service): the built application is started and signed in through its gate, then
//   - memory: the resident and proportional set sizes of all its processes (the application and
//     its WebKit processes) after 10 s idle, and the anonymous part of the proportional one (what
//     other programs running meanwhile do not change), in all and per process;
//   - idle: the CPU of all its processes and of the sound server, and their context switches and
//     voluntary ones (wake-ups) per second, over PARLINO_IDLE_SECONDS (60 by default);
//   - recording: the CPU of all its processes over 10 s of a hands-free recording of silence (the
//     capsule's wave at rest), then over 10 s of the same recording hearing speech (the wave moving).
// Baseline, in the same run and on the same desktop: this executable started as a bare WebKitGTK
// window (`--bare-window`) that loads the same main page from the built pages (`web-dist`) and
// does nothing else. The baseline is measured only once it is quiet (two probes of 5 s in a row
// within `kQuietCpuPercent` and `kQuietWakeups`, waiting up to 90 s) and only reported when its
// measured span is quiet too: a baseline still drawing (a loading indicator) would let a
// regression pass. Counters: "<figure>" for ours, "<figure>_baseline" and "<figure>_ratio".
// BM_IdleSignedOut takes the memory and idle figures of the application left at its sign-in gate.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "e2e/linux_desktop.h"
#include "support/bench/run.h"

namespace parlino::e2e::linux_desktop {
namespace {

constexpr std::string_view kBareWindow = "--bare-window";
constexpr auto kSettle = 10s;
constexpr auto kRecording = 10s;
// A bare window at rest measured 0.25 % of a core and 11 context switches a second; one still
// drawing its page's loading indicator 10.8 % and 172 wake-ups.
constexpr double kQuietCpuPercent = 1.0;
constexpr double kQuietWakeups = 30;
constexpr auto kQuietProbe = 5s;
constexpr auto kQuietWait = 90s;

// ---- the baseline: a bare WebKitGTK window on the same page ----

const char* mime_of(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

int bare_window(const fs::path& pages) {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  static fs::path root = pages;
  webkit_web_context_register_uri_scheme(
      context, "parlino-app",
      [](WebKitURISchemeRequest* request, gpointer) {
        std::string path = webkit_uri_scheme_request_get_path(request);
        if (path.empty() || path == "/") path = "/index.html";
        const fs::path file = root / path.substr(1);
        std::ifstream in(file, std::ios::binary);
        if (!in) {
          GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
          webkit_uri_scheme_request_finish_error(request, error);
          g_error_free(error);
          return;
        }
        std::string body((std::istreambuf_iterator<char>(in)), {});
        GBytes* bytes = g_bytes_new(body.data(), body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        webkit_uri_scheme_request_finish(request, stream, gint64(body.size()), mime_of(file));
        g_object_unref(stream);
        g_bytes_unref(bytes);
      },
      nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "parlino-app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "parlino-app");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "parlino-app://localhost/index.html");
  gtk_widget_show_all(window);
  std::fprintf(stderr, "bare window shown\n");
  gtk_main();
  return 0;
}

// ---- measuring processes ----

std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

std::string command_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// `root` and every process below it.
std::vector<pid_t> tree(pid_t root) {
  std::vector<pid_t> all{root};
  for (std::size_t i = 0; i < all.size(); ++i)
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      if (parent_of(pid) == all[i]) all.push_back(pid);
    }
  return all;
}

struct Usage {
  double cpu_seconds = 0;
  std::uint64_t switches = 0, voluntary = 0;
};

Usage usage_of(pid_t pid) {
  Usage u;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    if (fields.size() > 13)
      u.cpu_seconds = double(std::stoull(fields[11]) + std::stoull(fields[12])) / double(::sysconf(_SC_CLK_TCK));
  }
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(dir + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string l; std::getline(status, l);) {
      if (l.starts_with("voluntary_ctxt_switches:")) {
        const auto n = std::stoull(l.substr(24));
        u.voluntary += n;
        u.switches += n;
      } else if (l.starts_with("nonvoluntary_ctxt_switches:")) {
        u.switches += std::stoull(l.substr(27));
      }
    }
  }
  return u;
}

// A process's proportional share of a file mapped by others changes with what else runs on the
// machine; its anonymous memory (heaps, stacks, the script engine's and the GL driver's buffers) is
// its own and is shared with no other program.
struct Memory {
  double rss_mb = 0, pss_mb = 0, anon_mb = 0;
  std::vector<std::string> processes;  // "<name> <PSS> (<anonymous>) MB", one per process
};

Memory memory_of(const std::vector<pid_t>& pids) {
  Memory m;
  for (pid_t p : pids) {
    std::ifstream rollup("/proc/" + std::to_string(p) + "/smaps_rollup");
    double pss = 0, anon = 0;
    for (std::string l; std::getline(rollup, l);) {
      if (l.starts_with("Rss:")) m.rss_mb += std::stod(l.substr(4)) / 1024.0;
      if (l.starts_with("Pss:")) pss = std::stod(l.substr(4)) / 1024.0;
      if (l.starts_with("Pss_Anon:")) anon = std::stod(l.substr(9)) / 1024.0;
    }
    m.pss_mb += pss;
    m.anon_mb += anon;
    char row[160];
    std::snprintf(row, sizeof row, "%s %.1f (%.1f) MB", command_of(p).c_str(), pss, anon);
    m.processes.emplace_back(row);
  }
  return m;
}

// One thread's CPU seconds and wake-ups so far, with its process's and its own name.
struct ThreadUsage {
  std::string name;  // "<process>/<thread>"
  double cpu_seconds = 0;
  std::uint64_t voluntary = 0;
};

std::map<std::pair<pid_t, pid_t>, ThreadUsage> threads_of(const std::vector<pid_t>& pids) {
  std::map<std::pair<pid_t, pid_t>, ThreadUsage> all;
  for (pid_t p : pids) {
    const std::string process = command_of(p);
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
      ThreadUsage t;
      std::ifstream comm(task.path() / "comm");
      std::string line;
      std::getline(comm, line);
      t.name = process + "/" + line;
      // The scheduler's own count, in nanoseconds (the clock ticks of `stat` are too coarse for a thread).
      std::ifstream schedstat(task.path() / "schedstat");
      std::uint64_t ran_ns = 0;
      if (schedstat >> ran_ns) t.cpu_seconds = double(ran_ns) / 1e9;
      std::ifstream status(task.path() / "status");
      for (std::string l; std::getline(status, l);)
        if (l.starts_with("voluntary_ctxt_switches:")) t.voluntary = std::stoull(l.substr(24));
      all[{p, std::stoi(task.path().filename().string())}] = std::move(t);
    }
  }
  return all;
}

// Per second over `span` for the processes `pids` (looked up again at the end: a process started
// meanwhile counts from its start), and per thread ("<process>/<thread> <CPU %> <wake-ups/s>", the
// costliest first; threads that did neither are left out).
struct Rates {
  double cpu_percent = 0, switches = 0, wakeups = 0;
  double threads_cpu_percent = 0;  // the sum over the threads alive at the end, to the nanosecond
  std::vector<std::string> threads;
};

Rates rates_over(const std::function<std::vector<pid_t>()>& pids, std::chrono::seconds span) {
  const auto before = pids();
  std::map<pid_t, Usage> start;
  for (pid_t p : before) start[p] = usage_of(p);
  const auto threads_before = threads_of(before);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(span);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  Rates r;
  std::vector<std::tuple<double, double, std::string>> costs;
  for (const auto& [id, now] : threads_of(pids())) {
    const auto was = threads_before.find(id);
    const double cpu = now.cpu_seconds - (was == threads_before.end() ? 0.0 : was->second.cpu_seconds);
    const double woken = double(now.voluntary - (was == threads_before.end() ? 0 : was->second.voluntary));
    r.threads_cpu_percent += std::max(0.0, cpu) / seconds * 100;
    if (cpu > 0 || woken > 0) costs.emplace_back(cpu / seconds * 100, woken / seconds, now.name);
  }
  std::sort(costs.begin(), costs.end(), std::greater<>());
  for (const auto& [cpu, woken, name] : costs) {
    char row[160];
    std::snprintf(row, sizeof row, "%s %.3f %.2f", name.c_str(), cpu, woken);
    r.threads.emplace_back(row);
  }
  // A thread that ended takes its counts with it: a process's difference never goes below zero.
  const auto gained = [](std::uint64_t now, std::uint64_t was) { return now > was ? double(now - was) : 0.0; };
  for (pid_t p : pids()) {
    const Usage now = usage_of(p);
    const Usage was = start.contains(p) ? start[p] : Usage{};
    r.cpu_percent += std::max(0.0, now.cpu_seconds - was.cpu_seconds) / seconds * 100;
    r.switches += gained(now.switches, was.switches) / seconds;
    r.wakeups += gained(now.voluntary, was.voluntary) / seconds;
  }
  return r;
}

bool quiet(const Rates& r) { return r.cpu_percent <= kQuietCpuPercent && r.wakeups <= kQuietWakeups; }

std::string describe(const Rates& r) {
  std::string text = fmt::format("{:.2f} % of a core, {:.1f} wake-ups a second", r.cpu_percent, r.wakeups);
  for (std::size_t i = 0; i < std::min<std::size_t>(3, r.threads.size()); ++i) text += "; " + r.threads[i];
  return text;
}

// Probes `pids` until two probes in a row are quiet, for at most `kQuietWait`; the time it took, or
// none with the last probe in `last`.
std::optional<std::chrono::seconds> wait_until_quiet(const std::function<std::vector<pid_t>()>& pids, Rates& last) {
  const auto start = Clock::now();
  int quiet_probes = 0;
  while (Clock::now() - start < kQuietWait) {
    last = rates_over(pids, std::chrono::duration_cast<std::chrono::seconds>(kQuietProbe));
    quiet_probes = quiet(last) ? quiet_probes + 1 : 0;
    if (quiet_probes == 2) return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
  }
  return std::nullopt;
}

// ---- the desktop ----

class Desktop : public LinuxDesktopTest {
 public:
  void TestBody() override {}
  using LinuxDesktopTest::SetUp;
  using LinuxDesktopTest::TearDown;
  using LinuxDesktopTest::environment;
  using LinuxDesktopTest::shortcut;
  using LinuxDesktopTest::sign_in_through_the_gate;
  using LinuxDesktopTest::speech;
  using LinuxDesktopTest::start_application;
  bool ready() const { return desktop && pulse && keyring && service; }
  test::AccessibilityDesktop& screen() { return *desktop; }
  const fs::path& root() const { return dir.path(); }
  fs::path pipe() const { return pulse->pipe(); }
};

// The private sound server: this process's child.
std::optional<pid_t> sound_server() {
  for (pid_t p : tree(::getpid()))
    if (p != ::getpid() && parent_of(p) == ::getpid() && command_of(p) == "pulseaudio") return p;
  return std::nullopt;
}

std::chrono::seconds idle_span() {
  if (const char* text = std::getenv("PARLINO_IDLE_SECONDS")) return std::chrono::seconds(std::max(1, std::atoi(text)));
  return 60s;
}

void print_row(const char* what, double ours, double base, const char* unit) {
  std::printf("%-34s %10.2f %10.2f %8.2fx %s\n", what, ours, base, base > 0 ? ours / base : 0.0, unit);
}

// Signed in, the recording's figures follow the idle ones; signed out, the application idles at its
// sign-in gate and only the idle figures are taken.
void measure_idle(benchmark::State& state, bool signed_in) {
  Desktop d;
  d.SetUp();
  std::string why_not;
  if (!d.ready() || !d.screen().start_window_manager(why_not)) {
    state.SkipWithError(("no private desktop: " + why_not).c_str());
    return;
  }
  const auto span = idle_span();
  const auto server = sound_server();
  Memory ours_memory, base_memory;
  Rates ours_idle, base_idle, ours_server, base_server, silent, speaking;
  for (auto _ : state) {
    {
      PipeFeeder feeder(d.pipe());
      auto app = d.start_application();
      if (!app || !app->started()) {
        state.SkipWithError("the application did not start");
        return;
      }
      if (signed_in) d.sign_in_through_the_gate(*app, true);
      if (::testing::Test::HasFatalFailure()) {
        std::fprintf(stderr, "%s\n", last_lines(app->log()).c_str());
        state.SkipWithError("the application did not sign in");
        return;
      }
      const pid_t pid = app->pid();
      std::this_thread::sleep_for(kSettle);
      ours_memory = memory_of(tree(pid));
      ours_idle = rates_over([&] { return tree(pid); }, span);
      if (server) ours_server = rates_over([&] { return std::vector<pid_t>{*server}; }, 5s);
      const KeyCode right_alt = keycode(d.screen().display(), "RALT");
      if (signed_in && d.shortcut(*app, {{right_alt, true}, {right_alt, false}}, "starting hands-free recording")) {
        std::this_thread::sleep_for(1s);
        silent = rates_over([&] { return tree(pid); }, kRecording);
        // Speech without pause for the whole span (and a second before it, for the wave to rise).
        for (auto queued = 0s; queued < kRecording + 2s; queued += std::chrono::seconds(d.speech->size() / 16000 + 1))
          feeder.play(*d.speech);
        std::this_thread::sleep_for(1s);
        speaking = rates_over([&] { return tree(pid); }, kRecording);
        (void)d.shortcut(*app, {{right_alt, true}, {right_alt, false}}, "recording stop requested");
      } else if (signed_in) {
        std::fprintf(stderr, "no recording started:\n%s\n", last_lines(app->log()).c_str());
      }
    }
    std::this_thread::sleep_for(2s);  // the application's processes have gone
    auto env = d.environment();
    testing::BackgroundProcess bare(fs::read_symlink("/proc/self/exe").string(),
                                    {std::string(kBareWindow), (fs::path(PARLINO_TEST_BINARY_DIR) / "web-dist").string()},
                                    env, d.root() / "bare.log");
    if (!bare.started() || !bare.wait_for_log("bare window shown", 60s)) {
      state.SkipWithError("the bare window did not start");
      return;
    }
    std::this_thread::sleep_for(kSettle);
    base_memory = memory_of(tree(bare.pid()));
    const auto bare_tree = [&] { return tree(bare.pid()); };
    Rates probe;
    const auto waited = wait_until_quiet(bare_tree, probe);
    if (!waited) {
      std::fprintf(stderr, "%s\n", last_lines(bare.log()).c_str());
      return state.SkipWithError(
          fmt::format("the bare window did not become quiet within {} s: {}", kQuietWait.count(), describe(probe))
              .c_str());
    }
    std::printf("the bare window was quiet after %lld s more\n", static_cast<long long>(waited->count()));
    base_idle = rates_over(bare_tree, span);
    if (!quiet(base_idle))
      return state.SkipWithError(
          fmt::format("the bare window was busy while measured: {}", describe(base_idle)).c_str());
    if (server) base_server = rates_over([&] { return std::vector<pid_t>{*server}; }, 5s);
  }
  d.TearDown();

  std::printf("\n%-34s %10s %10s %9s\n", "", "ours", "bare", "ratio");
  print_row("RSS after 10 s idle", ours_memory.rss_mb, base_memory.rss_mb, "MB");
  print_row("PSS after 10 s idle", ours_memory.pss_mb, base_memory.pss_mb, "MB");
  print_row("  of it anonymous", ours_memory.anon_mb, base_memory.anon_mb, "MB");
  print_row("idle CPU, our processes", ours_idle.cpu_percent, base_idle.cpu_percent, "% of a core");
  print_row("idle CPU, sound server", ours_server.threads_cpu_percent, base_server.threads_cpu_percent, "% of a core");
  print_row("idle CPU with the sound server", ours_idle.cpu_percent + ours_server.threads_cpu_percent,
            base_idle.cpu_percent + base_server.threads_cpu_percent, "% of a core");
  print_row("idle context switches", ours_idle.switches, base_idle.switches, "per second");
  print_row("idle wake-ups (voluntary)", ours_idle.wakeups, base_idle.wakeups, "per second");
  if (signed_in) {
    print_row("recording silence, our processes", silent.cpu_percent / 100, base_idle.cpu_percent / 100, "cores");
    print_row("recording speech, our processes", speaking.cpu_percent / 100, base_idle.cpu_percent / 100, "cores");
  }
  std::printf("(recording beside the bare window idle; the sound server's share while idle is its CPU while only\n"
              " the measured program runs on it, from its threads' scheduler counts: its 5 s are too short for clock ticks)\n");
  for (const auto& [who, idle] : {std::pair{"ours", &ours_idle}, std::pair{"bare", &base_idle}}) {
    std::printf("idle per thread, %s (CPU %% of a core, wake-ups a second):\n", who);
    for (const auto& row : idle->threads) std::printf("  %s\n", row.c_str());
  }
  for (const auto& [who, memory] : {std::pair{"ours", &ours_memory}, std::pair{"bare", &base_memory}}) {
    std::printf("PSS (anonymous) per process, %s:", who);
    for (const auto& row : memory->processes) std::printf("  %s", row.c_str());
    std::printf("\n");
  }
  state.counters["pss_mb"] = ours_memory.pss_mb;
  state.counters["pss_mb_baseline"] = base_memory.pss_mb;
  state.counters["pss_ratio"] = ours_memory.pss_mb / std::max(base_memory.pss_mb, 1e-9);
  state.counters["pss_anon_mb"] = ours_memory.anon_mb;
  state.counters["pss_anon_mb_baseline"] = base_memory.anon_mb;
  state.counters["pss_anon_ratio"] = ours_memory.anon_mb / std::max(base_memory.anon_mb, 1e-9);
  state.counters["rss_mb"] = ours_memory.rss_mb;
  state.counters["rss_mb_baseline"] = base_memory.rss_mb;
  state.counters["rss_ratio"] = ours_memory.rss_mb / std::max(base_memory.rss_mb, 1e-9);
  const double ours_cpu = ours_idle.cpu_percent + ours_server.threads_cpu_percent;
  const double base_cpu = base_idle.cpu_percent + base_server.threads_cpu_percent;
  state.counters["idle_cpu_percent"] = ours_cpu;
  state.counters["idle_cpu_percent_baseline"] = base_cpu;
  state.counters["idle_cpu_ratio"] = ours_cpu / std::max(base_cpu, 1e-9);
  state.counters["idle_wakeups_per_s"] = ours_idle.wakeups;
  state.counters["idle_wakeups_per_s_baseline"] = base_idle.wakeups;
  state.counters["idle_switches_per_s"] = ours_idle.switches;
  if (signed_in) {
    state.counters["recording_cores"] = silent.cpu_percent / 100;
    state.counters["speaking_cores"] = speaking.cpu_percent / 100;
  }
}

void BM_IdleSignedIn(benchmark::State& state) { measure_idle(state, true); }
void BM_IdleSignedOut(benchmark::State& state) { measure_idle(state, false); }

}  // namespace
}  // namespace parlino::e2e::linux_desktop

BENCHMARK(parlino::e2e::linux_desktop::BM_IdleSignedIn)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(parlino::e2e::linux_desktop::BM_IdleSignedOut)->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  if (argc == 3 && argv[1] == parlino::e2e::linux_desktop::kBareWindow)
    return parlino::e2e::linux_desktop::bare_window(argv[2]);
  return parlino::test::run_benchmarks(argc, argv);
}
