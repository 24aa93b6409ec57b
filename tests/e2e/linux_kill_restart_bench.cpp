// Restarts after SIGKILL at random points, under load, on the private Linux desktop of the
// end-to-end tests: the built application is signed in once, then killed PARLINO_KILL_RUNS times
// (200 by default) at a random moment of a start, of a dictation's finish or of a history clear,
// and started again each time. Figures: how long each restart took to reach its main window's page
// (or to end with a reported error; a restart that ends any other way fails the run), against the
// 10 s bound, beside the cold first start of the same run as the baseline; and whether every
// dictation the application acknowledged before its kill (its voice terminal record with the
// speech's final) is in the history exactly once after the restart.
// Load: stress-ng on PARLINO_KILL_LOAD_CORES cores (6 by default; 0 for none) for the whole run.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "e2e/linux_desktop.h"
#include "support/bench/run.h"

namespace parlino::e2e::linux_desktop {
namespace {

constexpr auto kRestartBound = 10s;
constexpr auto kHungAfter = 120s;

int env_count(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text ? std::max(0, std::atoi(text)) : fallback;
}

class Desktop : public LinuxDesktopTest {
 public:
  void TestBody() override {}
  using LinuxDesktopTest::SetUp;
  using LinuxDesktopTest::TearDown;
  using LinuxDesktopTest::environment;
  using LinuxDesktopTest::shortcut;
  using LinuxDesktopTest::sign_in_through_the_gate;
  using LinuxDesktopTest::speech;
  bool ready() const { return desktop && pulse && keyring && service; }
  test::AccessibilityDesktop& screen() { return *desktop; }
  const fs::path& root() const { return dir.path(); }
  fs::path pipe() const { return pulse->pipe(); }
  // The service prints a line a request: read at each kill, its pipe never fills and stops it.
  void drain_service() { service->read_pending(1 << 20); }
};

// A start of the application, timed from its launch until its main window's page has loaded or
// it has ended with a message on its standard error.
struct Start {
  std::unique_ptr<testing::BackgroundProcess> app;
  std::optional<std::chrono::milliseconds> took;  // none: neither within kHungAfter
  bool ended = false;                               // ended with a message instead of a window
};

Start launch(Desktop& d, const std::string& log_name) {
  Start s;
  const auto begun = Clock::now();
  s.app = std::make_unique<testing::BackgroundProcess>(testing::parlino_executable(), std::vector<std::string>{},
                                                       d.environment(), d.root() / log_name);
  const bool reached = within(kHungAfter, [&] {
    if (s.app->log().find("page_load_finished") != std::string::npos) return true;
    if (s.app->exited()) return s.ended = true;
    return false;
  });
  if (reached) s.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);
  return s;
}

std::size_t rows_with_the_speech(const fs::path& root) {
  std::size_t n = 0;
  for (const auto& row : history_rows(root))
    if (row.raw_text.find("hello") != std::string::npos || row.clean_text.find("Hello") != std::string::npos) ++n;
  return n;
}

// Dictations the run acknowledged: voice terminal records whose speech final arrived (pasted, or
// offered for copying where no field had the focus).
std::size_t acknowledged(const std::string& log) {
  std::size_t n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find("voice_terminal") != std::string::npos && line.find("asr_final_received=true") != std::string::npos)
      ++n;
  return n;
}

// Opens the settings' tab with the history's rows and confirms its clear; false, with the reason on standard
// error, when a button was not there.
bool press_clear(Desktop& d, pid_t pid) {
  std::string why_not;
  auto& s = d.screen();
  using A = test::AccessibilityDesktop;
  for (const char* name : {"Settings", "Appearance & app", "Clear history", "Clear history"})
    if (!s.press(pid, A::kPushButton, name, 20s, why_not)) {
      std::fprintf(stderr, "could not press \"%s\": %s\n", name, why_not.c_str());
      return false;
    }
  return true;
}

void BM_KillAndRestart(benchmark::State& state) {
  Desktop d;
  d.SetUp();
  if (!d.ready()) {
    state.SkipWithError("no private desktop");
    return;
  }
  const int runs = env_count("PARLINO_KILL_RUNS", 200);
  const int cores = env_count("PARLINO_KILL_LOAD_CORES", 6);
  std::unique_ptr<testing::BackgroundProcess> load;
  if (cores > 0) {
    const auto stress = testing::find_program("stress-ng");
    if (!stress) {
      state.SkipWithError("stress-ng is not installed (scripts/setup installs it)");
      return;
    }
    load = std::make_unique<testing::BackgroundProcess>(
        *stress, std::vector<std::string>{"--cpu", std::to_string(cores), "--cpu-load", "100"}, d.environment(),
        d.root() / "stress.log");
  }
  std::mt19937 random(std::random_device{}());
  auto uniform_ms = [&](int low, int high) { return std::chrono::milliseconds(std::uniform_int_distribution<int>(low, high)(random)); };
  const KeyCode right_alt = keycode(d.screen().display(), "RALT");
  PipeFeeder feeder(d.pipe());

  std::vector<double> restart_ms;
  int over_bound = 0, hung = 0, messages = 0, silent = 0, tries = 0, dictations = 0, acknowledged_total = 0, lost = 0,
      doubled = 0, clears = 0, clear_unavailable = 0;
  std::optional<std::chrono::milliseconds> cold;
  for (auto _ : state) {
    Start current = launch(d, "first.log");
    if (!current.took || current.ended) {
      state.SkipWithError("the first start reached no window");
      return;
    }
    cold = current.took;
    d.sign_in_through_the_gate(*current.app, false);
    if (::testing::Test::HasFatalFailure()) {
      state.SkipWithError("the application did not sign in");
      return;
    }
    for (int i = 0; i < runs; ++i) {
      d.drain_service();
      const int point = std::uniform_int_distribution<int>(0, 2)(random);
      const std::size_t rows_before = rows_with_the_speech(d.root());
      std::size_t acknowledged_now = 0;
      bool dictated = false;
      if (point == 0) {
        // A start: killed before or while it reaches its window.
        current.app->signal(SIGKILL);
        (void)current.app->wait(30s);
        current.app = std::make_unique<testing::BackgroundProcess>(
            testing::parlino_executable(), std::vector<std::string>{}, d.environment(),
            d.root() / ("start-" + std::to_string(i) + ".log"));
        std::this_thread::sleep_for(uniform_ms(0, 3000));
      } else if (point == 1) {
        // A dictation: killed at a random moment from its stop press to somewhat after its finish.
        // The shortcut counts once the session controller is ready; a press before then is not one.
        (void)current.app->wait_for_log("voice shortcut session controller ready", 30s);
        ++tries;
        const auto from = current.app->log().size();
        if (d.shortcut(*current.app, {{right_alt, true}, {right_alt, false}}, "starting hands-free recording", 20s)) {
          dictated = true;
          ++dictations;
          feeder.play(*d.speech);
          (void)within(20s, [&] { return feeder.played(); });
          (void)d.shortcut(*current.app, {{right_alt, true}, {right_alt, false}}, "recording stop requested", 20s);
          std::this_thread::sleep_for(uniform_ms(0, 8000));
          acknowledged_now = acknowledged(current.app->log().substr(std::min(from, current.app->log().size())));
        } else {
          std::fprintf(stderr, "dictation %d did not start:\n%s\n", i,
                       last_lines(current.app->log().substr(std::min(from, current.app->log().size())), 20).c_str());
        }
      } else {
        ++clears;
        if (!press_clear(d, current.app->pid())) ++clear_unavailable;
        std::this_thread::sleep_for(uniform_ms(0, 400));
      }
      current.app->signal(SIGKILL);
      (void)current.app->wait(30s);
      current = launch(d, "run-" + std::to_string(i) + ".log");
      if (!current.took) {
        ++hung;
        std::fprintf(stderr, "restart %d hung:\n%s\n", i, last_lines(current.app->log()).c_str());
        current.app->signal(SIGKILL);
        (void)current.app->wait(30s);
        current = launch(d, "after-hang-" + std::to_string(i) + ".log");
        if (!current.took || current.ended) break;
        continue;
      }
      restart_ms.push_back(double(current.took->count()));
      if (*current.took > kRestartBound) {
        ++over_bound;
        std::fprintf(stderr, "restart %d took %lld ms\n", i, static_cast<long long>(current.took->count()));
      }
      if (current.ended) {
        // A start that cannot go on reports why ("Error: ..." and status 1); any other end is a fault.
        const int status = current.app->wait(0s).value_or(-1);
        const std::string output = current.app->log();
        const bool reported = status == 1 && output.find("Error: ") != std::string::npos;
        ++(reported ? messages : silent);
        std::fprintf(stderr, "restart %d ended (status %d)%s with:\n%s\n", i, status,
                     reported ? "" : " without a message", last_lines(output, 40).c_str());
        current = launch(d, "after-message-" + std::to_string(i) + ".log");
        if (!current.took || current.ended) break;
      }
      if (!dictated) continue;
      // The restart recovers what the kill interrupted; an acknowledged dictation is there once.
      (void)current.app->wait_for_log("voice shortcut session controller ready", 30s);
      std::this_thread::sleep_for(2s);
      const std::size_t rows_after = rows_with_the_speech(d.root());
      acknowledged_total += static_cast<int>(acknowledged_now);
      if (rows_after < rows_before + acknowledged_now) ++lost;
      if (rows_after > rows_before + 1) ++doubled;
    }
  }
  d.TearDown();

  std::sort(restart_ms.begin(), restart_ms.end());
  auto at = [&](double q) { return restart_ms.empty() ? 0.0 : restart_ms[std::size_t(q * double(restart_ms.size() - 1))]; };
  const double cold_ms = cold ? double(cold->count()) : 0.0;
  std::printf("\n%d kills under stress-ng on %d cores; restarts reaching their window: %zu\n", runs, cores,
              restart_ms.size());
  std::printf("%-34s %10s %10s %9s\n", "", "restart", "cold start", "ratio");
  for (const auto& [name, q] : {std::pair{"median", 0.5}, std::pair{"90th percentile", 0.9}, std::pair{"slowest", 1.0}})
    std::printf("%-34s %10.0f %10.0f %8.2fx ms\n", name, at(q), cold_ms, cold_ms > 0 ? at(q) / cold_ms : 0.0);
  std::printf(
      "restarts over 10 s: %d, hung (no window or message in %lld s): %d, ended with a message: %d, "
      "ended without one: %d\n",
      over_bound, static_cast<long long>(kHungAfter.count()), hung, messages, silent);
  std::printf(
      "dictations tried: %d, started and killed after their stop: %d, acknowledged before the kill: %d, "
      "lost: %d, kept twice: %d\n",
      tries, dictations, acknowledged_total, lost, doubled);
  std::printf("clears killed: %d (the clear's buttons not found: %d)\n", clears, clear_unavailable);
  state.counters["restart_ms_median"] = at(0.5);
  state.counters["restart_ms_slowest"] = at(1.0);
  state.counters["restart_ms_baseline"] = cold_ms;
  state.counters["restart_ratio"] = cold_ms > 0 ? at(0.5) / cold_ms : 0.0;
  state.counters["over_bound"] = over_bound;
  state.counters["hung"] = hung;
  state.counters["silent"] = silent;
  state.counters["not_started"] = tries - dictations;
  state.counters["lost"] = lost;
  state.counters["doubled"] = doubled;
  if (over_bound > 0 || hung > 0 || silent > 0 || dictations < tries || lost > 0 || doubled > 0)
    state.SkipWithError("a restart or a dictation failed");
}

}  // namespace
}  // namespace parlino::e2e::linux_desktop

BENCHMARK(parlino::e2e::linux_desktop::BM_KillAndRestart)->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv) { return parlino::test::run_benchmarks(argc, argv); }
