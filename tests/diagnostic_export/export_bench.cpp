// The diagnostic export's costs, ours beside a raw baseline measured in the same run:
//   select_records_s     records per second selected from a full 50 MiB log folder (account scope,
//                        half the records the account's, every one parsed, rebuilt and written out);
//   baseline_records_s   the same lines read with std::getline and parsed with nlohmann::json alone;
//   select_peak_mib      growth of the process's peak resident memory during the selection;
//   save_ms              saving a package of 10 MiB of events (headers, CRC-32, fsync, guarded rename);
//   baseline_save_ms     writing the same bytes to a temporary file, fsync and rename; with the ratios.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "auth/session_manager.h"
#include "core/runtime.h"
#include "development_log/log.h"
#include "diagnostic_export/package.h"
#include "diagnostic_export/selection.h"
#include "platform/sim/secret_store.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace parlino::diagnostic_export {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
// Half of the records carry this identity's fingerprint and half that of a second account, so the
// selection has to reject as many lines as it keeps.
constexpr std::string_view kIdentity = "https://accounts.test:aaaa";
constexpr std::size_t kFolderBytes = 50u << 20;
// With 10 MiB segments the 50 MiB folder comes to five files. The first four overshoot by less
// than a line each, and the fifth stops early once the total is reached.
constexpr std::size_t kSegmentBytes = 10u << 20;

// Segment files of typical trace records until the folder holds 50 MiB; returns the record count.
std::size_t fill_folder(const std::filesystem::path& folder, SystemTime now) {
  const std::string mine = development_log::account_fingerprint(kIdentity);
  const std::string other = development_log::account_fingerprint("https://accounts.test:bbbb");
  std::size_t written = 0, records = 0;
  // Both limits are checked before a line is written, so a file or the folder can exceed its limit
  // by part of one line, but no line is ever cut.
  for (int file = 0; written < kFolderBytes; ++file) {
    std::ofstream out(folder / ("normal-" + std::to_string(file) + ".jsonl"), std::ios::binary);
    for (std::size_t in_file = 0; in_file < kSegmentBytes && written < kFolderBytes; ++records) {
      // Record n is stamped n milliseconds before now, and the modulus caps the age at 1,699,999
      // ms, about 28 minutes 20 seconds, which stays inside a 30 minute window. Odd numbers belong
      // to the measured account and even ones to the other.
      const json r{{"kind", "trace"},
                   {"at", format_rfc3339(now - std::chrono::milliseconds(records % 1700000))},
                   {"account", records % 2 ? mine : other},
                   {"level", "INFO"},
                   {"component", "parlino_client::asr::parlino"},
                   {"source_file", "client/src/asr/parlino/session.cpp"},
                   {"source_line", 412},
                   {"event", "voice frame sent"},
                   {"build_id", "0123abcd-1234"},
                   {"diagnostic_run_id", "5a1b2c3d-0000-4000-8000-00000000abcd"},
                   {"event_sequence", records},
                   {"fields",
                    {{"task_id", "6b1b2c3d-0000-4000-8000-00000000abcd"}, {"elapsed_ms", 1234}, {"status", "ok"}}}};
      const std::string line = r.dump() + "\n";
      out << line;
      in_file += line.size();
      written += line.size();
    }
  }
  return records;
}

// The VmHWM line is the kernel's high-water mark of resident memory in kB. Six characters skip the
// label, std::stod passes over the blanks and stops at the unit, and dividing by 1024 gives MiB.
// Without such a line the result is 0.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Writing 5 to clear_refs makes Linux lower the high-water mark to the current resident size. The
// temporary stream flushes as the statement ends, so the reset has happened when the function
// returns.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Filling the folder falls inside the iteration, so the time the library reports covers much more
// than the selection. The counters hold the figures to compare.
void BM_Selection(benchmark::State& state) {
  for (auto _ : state) {
    parlino::test::TempDir folder;
    // One instant both stamps the records and bounds the selection, so the time spent filling the
    // folder ages no record out of the window.
    const SystemTime now = wall_now();
    const std::size_t records = fill_folder(folder.path(), now);

    // Reset after filling, or the memory used to build the records could hide the growth caused by
    // the selection.
    reset_peak_rss();
    const double before = peak_rss_mib();
    const auto start = Clock::now();
    auto selected = selected_events_in(folder.path(), kIdentity, std::nullopt, now);
    const double ours_s = std::chrono::duration<double>(Clock::now() - start).count();
    // Read before the baseline starts, so that its parsing cannot raise the mark.
    const double peak = peak_rss_mib() - before;
    if (!selected) state.SkipWithError("the selection failed");
    benchmark::DoNotOptimize(selected);

    const auto baseline_start = Clock::now();
    std::size_t parsed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      std::ifstream in(entry.path(), std::ios::binary);
      for (std::string line; std::getline(in, line);) {
        // With exceptions off, a bad line gives a discarded value, which is no object and adds 0
        // to the count; the comparison with records below then catches it.
        auto value = json::parse(line, nullptr, false);
        parsed += value.is_object();
      }
    }
    const double baseline_s = std::chrono::duration<double>(Clock::now() - baseline_start).count();
    if (parsed != records) state.SkipWithError("the baseline lost records");

    state.counters["records"] = static_cast<double>(records);
    state.counters["select_records_s"] = records / ours_s;
    state.counters["baseline_records_s"] = records / baseline_s;
    // The ratio of the two rates, in which the record count cancels out. 0.5 means the selection
    // takes twice as long as bare parsing, and higher is better.
    state.counters["select_ratio"] = baseline_s / ours_s;
    state.counters["select_peak_mib"] = peak;
    // SkipWithError does not leave the loop body, so a failed selection still gets here and must
    // not be dereferenced.
    state.counters["selected_mib"] = selected ? selected->events.size() / 1048576.0 : 0;
  }
}
// One iteration, since each would write another 50 MiB and overwrite the counters of the one
// before.
BENCHMARK(BM_Selection)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SavePackage(benchmark::State& state) {
  rt::Runtime runtime({.worker_threads = 2});
  // Makes the runtime current for this thread before the server and session are created.
  rt::CurrentRuntime current(runtime);
  test::HttpServer server;
  auto store = std::make_shared<platform::sim::SimSecretStore>();
  auto session = auth::SessionManager::create_with_service("parlino.bench", {.store = store});
  auto manager = session.connect(server.base_url());
  const auto pair = auth::TokenResponse{"access", wall_now() + std::chrono::hours(1), "refresh",
                                        wall_now() + std::chrono::hours(24)};
  // The token install is reached only if connecting worked, and either failure returns before the
  // loop, because the identity read below needs a signed-in session.
  if (!manager || !runtime.block_on(session.install_tokens(pair, "device-0001", std::string(64, 'a')))) {
    state.SkipWithError("no session");
    return;
  }
  const auto identity = session.statistics_cached_identity().value();
  // A line is 400 bytes with its newline, so the loop below stops after 26,215 lines, at
  // 10,486,000 bytes, 240 more than 10 MiB.
  const std::string line = std::string(399, 'x') + "\n";
  std::string events;
  while (events.size() < (10u << 20)) events += line;

  for (auto _ : state) {
    parlino::test::TempDir dir;
    const auto start = Clock::now();
    auto saved = save_package(dir / "diag.zip", events, std::nullopt, {}, session, identity.identity,
                              identity.revision);
    const double ours_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!saved) state.SkipWithError("the save failed");

    const auto baseline_start = Clock::now();
    const auto temporary = dir / "raw.tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    std::string_view rest = events;
    // write may take fewer bytes than offered, so the rest is offered again until nothing is left;
    // an error or a zero count ends the loop.
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::fsync(fd);
    ::close(fd);
    // Source and target share a folder, so this is a plain rename and copies no data.
    std::filesystem::rename(temporary, dir / "raw.zip");
    const double baseline_ms = std::chrono::duration<double, std::milli>(Clock::now() - baseline_start).count();

    state.counters["save_ms"] = ours_ms;
    state.counters["baseline_save_ms"] = baseline_ms;
    // Time over time, so unlike select_ratio a lower value is better: 2 means the package takes
    // twice as long as the raw write.
    state.counters["save_ratio"] = ours_ms / baseline_ms;
  }
}
BENCHMARK(BM_SavePackage)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino::diagnostic_export
