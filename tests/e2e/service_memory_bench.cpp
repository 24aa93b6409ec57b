// 200 dictations through the development service as a person running it has it: `parlino-devserver`
// in a process of its own, the application on the simulated platform in this one.
// Ours: each side's resident memory and open descriptors after 0, 50, 100 and 200 dictations.
// Baseline: the same side's figures after the warm-up (50 dictations), from the same run; the ratio
// of the last to the warm-up shows whether a side grows with use (1.00 is flat).
// Counters: "<side>_rss_ratio", "<side>_fd_ratio" for "client" and "service". A lost dictation prints
// "LOST:" with the step it was lost at and the service's last lines, and fails the run.
#include <benchmark/benchmark.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "devserver/devserver_process.h"
#include "e2e/sim_app.h"

namespace parlino::e2e {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMemoryDictations = 200;
constexpr int kWarmUp = 50;
constexpr std::size_t kOutputKept = 4096;  // of the service's log, shown when a dictation is lost

struct ProcessUse {
  double rss_mb = 0;
  std::size_t descriptors = 0;
};

ProcessUse use_of(const std::string& pid) {
  ProcessUse use;
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) use.rss_mb = std::stod(line.substr(6)) / 1024.0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++use.descriptors;
  return use;
}

class MemoryBenchApp final : public SimAppTest {
 public:
  MemoryBenchApp() {
    env.set("PARLINO_CONFIG", (std::filesystem::path(PARLINO_TEST_SOURCE_DIR) / "config" / "development.toml").string());
  }
  void TestBody() override {}

  void open(const std::string& service_origin) {
    env.set(kServiceVariable, service_origin);
    sign_in();
    launch();
  }

  // One dictation from the first tap to the paste, or the step it was lost at.
  std::expected<void, std::string> dictate(const std::vector<std::int16_t>& pcm) {
    const int pasted = target.pastes.load();
    target.edit(u"", 0, 0);
    // The previous recording is settled first; a tap still refused as busy is repeated.
    if (!eventually([&] { return pending_recordings() == 0; }, 30s))
      return std::unexpected("the previous recording was not settled within 30 s");
    bool started_recording = false;
    for (int attempt = 0; attempt < 5 && !started_recording; ++attempt) {
      tap();
      started_recording = eventually([&] { return pending_recordings() == 1; }, 5s);
    }
    if (!started_recording) return std::unexpected("the recording did not start after 5 taps");
    const auto started = Clock::now();
    speak(pcm);
    std::this_thread::sleep_until(started + 350ms);  // past the stop guard of a second tap
    tap();
    if (!eventually([&] { return target.pastes.load() > pasted; }, 60s, 100us))
      return std::unexpected("it was not pasted within 60 s");
    return {};
  }

 private:
  int pending_recordings() {
    auto connection = store->connect();
    if (!connection) return -1;
    auto query = connection->prepare("SELECT COUNT(*) FROM pending_recordings");
    if (!query || !query->step().value_or(false)) return -1;
    return static_cast<int>(query->int64(0).value_or(-1));
  }
};

void BM_ServiceMemoryOverDictations(benchmark::State& state) {
  for (auto _ : state) {
    std::string why;
    auto service = devserver::test_support::DevServerProcess::start(
        {"--port", "0", "--scripted", "--transcript", "hello from the speech service", "--email", std::string(kEmail),
         "--password", std::string(kPassword), "--refresh-token", std::string(kRefreshToken), "--device-id",
         std::string(kDeviceId)},
        why);
    if (!service) {
      state.SkipWithError(why.c_str());
      return;
    }
    const std::string service_pid = std::to_string(service->pid());
    MemoryBenchApp app;
    app.open(service->base_url());
    const auto pcm = tone(0.5);
    std::map<int, std::pair<ProcessUse, ProcessUse>> at;  // dictations done: client, service
    at[0] = {use_of("self"), use_of(service_pid)};
    for (int n = 1; n <= kMemoryDictations; ++n) {
      if (auto dictated = app.dictate(pcm); !dictated) {
        service->read_pending(kOutputKept);
        fmt::print(stderr, "LOST: dictation {} of {}: {}\nthe service's last lines:\n{}\n", n, kMemoryDictations,
                   dictated.error(), service->output());
        state.SkipWithError(fmt::format("dictation {}: {}", n, dictated.error()).c_str());
        return;
      }
      service->read_pending(kOutputKept);
      if (n == 50 || n == 100 || n == 200) at[n] = {use_of("self"), use_of(service_pid)};
    }
    fmt::print("{:>10} {:>14} {:>14} {:>16} {:>16}\n", "dictations", "client RSS MB", "client fds", "service RSS MB",
               "service fds");
    for (const auto& [n, use] : at)
      fmt::print("{:>10} {:>14.1f} {:>14} {:>16.1f} {:>16}\n", n, use.first.rss_mb, use.first.descriptors,
                 use.second.rss_mb, use.second.descriptors);
    const auto& warm = at[kWarmUp];
    const auto& last = at[kMemoryDictations];
    state.counters["client_rss_ratio"] = last.first.rss_mb / warm.first.rss_mb;
    state.counters["client_fd_ratio"] =
        static_cast<double>(last.first.descriptors) / static_cast<double>(warm.first.descriptors);
    state.counters["service_rss_ratio"] = last.second.rss_mb / warm.second.rss_mb;
    state.counters["service_fd_ratio"] =
        static_cast<double>(last.second.descriptors) / static_cast<double>(warm.second.descriptors);
  }
}
BENCHMARK(BM_ServiceMemoryOverDictations)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino::e2e
