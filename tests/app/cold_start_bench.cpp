// Cold start of the real executable without a display: the headless shell runs the whole set-up,
// the account storage read included (a gnome-keyring on a private session bus with an unlocked
// login keyring), and the application ends. Ours: the wall time from the start of the process to
// its end. Baseline: a program that ends in main, linked with exactly the shared libraries the
// application names (tests/app/link_like.cmake): the loading, relocation and static set-up every
// start pays. Before the starts, the dynamic loader lists what each loads; the run refuses to
// report unless the two lists are the same. Medians over the starts; counters "median_ms",
// "baseline_ms", "ratio", "libraries" (the shared objects each loads).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/private_bus.h"
#include "support/private_keyring.h"
#include "support/process.h"
#include "support/bench/run.h"

namespace parlino {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kStarts = 15;

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// The names of the shared objects a start of `program` loads, as the dynamic loader lists them
// without running it; empty when it cannot.
std::set<std::string> loaded_by(const std::string& program) {
  testing::ProcessOptions options;
  options.environment = {{"LD_TRACE_LOADED_OBJECTS", "1"}};
  options.timeout_seconds = 30;
  const auto run = testing::run_process(program, {}, options);
  std::set<std::string> names;
  if (run.exit_status != 0) return names;
  std::istringstream lines(run.standard_output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name;
    // The kernel's virtual object and the loader itself (listed by path) are in every start.
    if (words >> name && !name.starts_with("linux-vdso") && !name.starts_with("/")) names.insert(name);
  }
  return names;
}

void BM_ColdStart(benchmark::State& state) {
  const std::string baseline_program = PARLINO_COLD_START_BASELINE;
  const auto ours_loads = loaded_by(testing::parlino_executable());
  const auto baseline_loads = loaded_by(baseline_program);
  if (ours_loads.empty() || ours_loads != baseline_loads) {
    std::vector<std::string> differ;
    std::set_symmetric_difference(ours_loads.begin(), ours_loads.end(), baseline_loads.begin(), baseline_loads.end(),
                                  std::back_inserter(differ));
    return state.SkipWithError(fmt::format("the baseline does not load the application's {} libraries; differing: {}",
                                           ours_loads.size(), fmt::join(differ, " "))
                                   .c_str());
  }
  std::string why;
  auto bus = test::PrivateBus::start(why);
  if (!bus) return state.SkipWithError(why.c_str());
  auto keyring = test::PrivateKeyring::start(bus->address(), test::LoginKeyring::Unlocked, why);
  if (!keyring) return state.SkipWithError(why.c_str());

  const fs::path root = fs::temp_directory_path() / fmt::format("parlino-cold-start-{}", ::getpid());
  fs::remove_all(root);
  for (const char* dir : {"data", "runtime"}) {
    fs::create_directories(root / dir);
    ::chmod((root / dir).c_str(), 0700);
  }
  std::ofstream(root / "config.toml") << testing::app_config("http://127.0.0.1:9");
  testing::ProcessOptions options;
  options.environment = {{"PARLINO_CONFIG", (root / "config.toml").string()},
                         {"PARLINO_BRANDING", std::nullopt},
                         {"PARLINO_BRANDING_CONFIG", std::nullopt},
                         {"PARLINO_TEST_DATA_ROOT", (root / "data").string()},
                         {"HOME", (root / "home").string()},
                         {"XDG_CONFIG_HOME", (root / "config-home").string()},
                         {"XDG_RUNTIME_DIR", (root / "runtime").string()},
                         {"DISPLAY", std::nullopt},
                         {"WAYLAND_DISPLAY", std::nullopt},
                         {"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                         {"PULSE_SERVER", "unix:" + (root / "runtime" / "no-pulse").string()}};
  options.timeout_seconds = 60;

  auto timed = [&](const std::string& program, const std::vector<std::string>& args) {
    const auto start = Clock::now();
    const auto run = testing::run_process(program, args, options);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (run.exit_status != 0) state.SkipWithError(fmt::format("{} failed:\n{}", program, run.standard_error).c_str());
    return ms;
  };
  // The first start creates the database and the device id; later starts find them.
  (void)timed(testing::parlino_executable(), {});
  std::vector<double> ours, baseline;
  for (auto _ : state) {
    for (int i = 0; i < kStarts; ++i) {
      ours.push_back(timed(testing::parlino_executable(), {}));
      baseline.push_back(timed(baseline_program, {}));
    }
  }
  fs::remove_all(root);
  const double m = median(ours), b = median(baseline);
  state.counters["median_ms"] = m;
  state.counters["baseline_ms"] = b;
  state.counters["ratio"] = m / b;
  state.counters["libraries"] = static_cast<double>(ours_loads.size());
  fmt::print("cold start: ours {:.1f} ms, a program loading the same {} libraries {:.1f} ms, ratio {:.2f}\n", m,
             ours_loads.size(), b, m / b);
}
BENCHMARK(BM_ColdStart)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino

int main(int argc, char** argv) { return parlino::test::run_benchmarks(argc, argv); }
