// The diagnostic log's costs on the emitting thread and the writer's throughput.
// Counters, ours beside a raw baseline measured in the same run:
//   bare_info_ns      a log::info with no subscriber and no diagnostic layer;
//   refused_ns        a log::info that the installed layer's filter refuses;
//   written_ns        a log::info that the layer captures, filters and queues;
//   baseline_json_ns  building and serialising the same record (coverage keys included) with
//                     nlohmann::json alone;
//   writer_lines_s    lines per second from queueing to a synchronised flush;
//   baseline_lines_s  the same lines serialised, fwrite'n to a file and fsync'd; with the ratios.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "development_log/state.h"
#include "support/temp_dir.h"

namespace parlino::development_log {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kEvents = 200000;
constexpr int kLines = 100000;
const std::string kRecording = "5a1b2c3d-0000-4000-8000-00000000abcd";

// The keys every queued record carries, with values of the same size.
void add_plain_coverage(nlohmann::json& record, int sequence) {
  record["build_id"] = "0123abcd-1234";
  record["diagnostic_run_id"] = kRecording;
  record["diagnostic_process_id"] = 12345;
  record["event_sequence"] = sequence;
  for (const char* counter : {"dropped_entries", "write_failures", "queue_dropped_entries", "oversized_entries",
                              "writer_lost_entries", "flush_failures", "pruned_files", "pruned_bytes"})
    record[counter] = 0;
}

template <class F>
double ns_per(int count, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / count;
}

config::DiagnosticsConfig bench_config() {
  config::DiagnosticsConfig c;
  c.mode = config::DiagnosticsMode::Off;
  c.max_file_bytes = 10485760;
  c.max_total_bytes = 1ull << 40;  // nothing pruned while measuring
  c.error_reserve_bytes = 1ull << 30;
  return c;
}

void BM_DiagnosticLog(benchmark::State& state) {
  for (auto _ : state) {
    const double bare = ns_per(kEvents, [](int i) { log::info("parlino_client::history", "bench", {{"elapsed_ms", i}}); });

    parlino::test::TempDir root;
    ::setenv("PARLINO_TEST_DATA_ROOT", root.path().c_str(), 1);
    if (!init(bench_config(), "parlino")) state.SkipWithError("the log did not start");
    const auto log = logger();

    const double refused =
        ns_per(kEvents, [](int i) { log::info("parlino_client::history", "bench", {{"elapsed_ms", i}}); });
    // Queue room is kept by flushing between batches, so every measured event is queued.
    double written_total = 0;
    for (int batch = 0; batch < kEvents / 300; ++batch) {
      written_total += ns_per(300, [](int i) {
        log::info("parlino_client::asr::bench", "bench", {{"recording_id", kRecording}, {"elapsed_ms", i}, {"status", "ok"}});
      });
      (void)flush();
    }
    const double written = written_total / (kEvents / 300);
    const double baseline_json = ns_per(kEvents, [](int i) {
      nlohmann::json record = {{"at", now()},
                               {"kind", "trace"},
                               {"level", "INFO"},
                               {"component", "parlino_client::asr::bench"},
                               {"source_line", 60},
                               {"fields", {{"recording_id", kRecording}, {"elapsed_ms", i}, {"status", "ok"}}}};
      add_plain_coverage(record, i);
      benchmark::DoNotOptimize(record.dump());
    });

    // Writer throughput: lines queued in batches the queue holds, then one synchronised flush.
    const std::string pad(150, 'x');
    const auto writer_start = Clock::now();
    for (int i = 0; i < kLines; i += 300) {
      for (int j = 0; j < 300; ++j) (void)log->try_enqueue({{"kind", "bench"}, {"pad", pad}}, false);
      if (!flush_state(*log)) state.SkipWithError("flush failed");
    }
    const double writer_s = std::chrono::duration<double>(Clock::now() - writer_start).count();

    const auto file_path = root.path() / "baseline.jsonl";
    FILE* file = std::fopen(file_path.c_str(), "w");
    const auto baseline_start = Clock::now();
    for (int i = 0; i < kLines; ++i) {
      nlohmann::json record = {{"kind", "bench"}, {"pad", pad}};
      add_plain_coverage(record, i);
      const auto line = record.dump() + "\n";
      std::fwrite(line.data(), 1, line.size(), file);
      if (i % 300 == 299) {
        std::fflush(file);
        ::fsync(::fileno(file));
      }
    }
    std::fflush(file);
    ::fsync(::fileno(file));
    const double baseline_s = std::chrono::duration<double>(Clock::now() - baseline_start).count();
    std::fclose(file);
    shutdown();

    state.counters["bare_info_ns"] = bare;
    state.counters["refused_ns"] = refused;
    state.counters["written_ns"] = written;
    state.counters["baseline_json_ns"] = baseline_json;
    state.counters["written_ratio"] = written / baseline_json;
    state.counters["writer_lines_s"] = kLines / writer_s;
    state.counters["baseline_lines_s"] = kLines / baseline_s;
    state.counters["writer_ratio"] = (kLines / writer_s) / (kLines / baseline_s);
  }
}
BENCHMARK(BM_DiagnosticLog)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino::development_log
