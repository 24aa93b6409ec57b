// Recording durability against raw work in the same run: the median commit of a voice final
// against one raw immediate transaction under synchronous=FULL; archiving 60 s of audio against a
// raw write, sync and rename of the same bytes; recovering one 1800 s spool against a raw read of
// the spool plus that raw write. Counters: ours_ms, raw_ms, ratio (medians).
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/uuid.h"
#include "history/audio_archive.h"
#include "history/recovery.h"
#include "history/store.h"
#include "history/voice_finish.h"
#include "output_mode/output_selection.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace parlino::history {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kAccount = "https://api.example:bench";

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its own copy because nth_element reorders the elements. `v` must hold at least one value.
// With an even count the result is the upper of the two middle values: 200 samples give index 100,
// the 101st smallest.
double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

void report(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& raw) {
  const double o = median(ours), r = median(raw);
  state.counters["ours_ms"] = o;
  state.counters["raw_ms"] = r;
  // A ratio of two medians, not the median of paired ratios: 6 ms against 4 ms gives 1.5.
  state.counters["ratio"] = o / r;
}

// The variable is set before the store opens, which is why `store` is an optional filled in the
// body. Members go in reverse order, so the store closes before the environment is restored and
// the directory goes last.
struct Fixture {
  Fixture() {
    env.set("PARLINO_TEST_DATA_ROOT", root.path().string());
    store.emplace(*HistoryStore::open("parlino"));
  }
  test::TempDir root;
  test::ScopedEnv env;
  std::optional<HistoryStore> store;
};

// Writes `bytes` to `path` through a temporary file, synced and renamed: the least an atomic file needs.
void raw_atomic_write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  // The temporary file lies beside its target, so the rename stays within one file system and
  // replaces the name in one step. The sync has to come before that rename, or the name could
  // appear ahead of its data.
  const auto temporary = path.string() + ".raw";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
  ::fsync(fd);
  ::close(fd);
  ::rename(temporary.c_str(), path.c_str());
}

// A file that can't be opened reads as an empty vector.
std::vector<std::uint8_t> raw_read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void CommitFinal(benchmark::State& state) {
  Fixture f;
  const auto selection = output_mode::OutputSelection{.mode = output_mode::OutputMode::SmartCleanup};
  sqlite3* db = nullptr;
  // The raw side writes to the store's own database file, so both medians come from the same file
  // and disk.
  sqlite3_open_v2(f.store->database_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(db, 5000);
  // `synchronous` belongs to a connection, so it has to be set on this one whatever the store uses
  // for its own.
  sqlite3_exec(db, "PRAGMA synchronous=FULL; CREATE TABLE raw_commits (id TEXT PRIMARY KEY, text TEXT)", nullptr,
               nullptr, nullptr);
  std::vector<double> ours, raw;
  for (auto _ : state) {
    // Ours and raw take turns in each pass, so a slow spell of the disk touches both sets of
    // samples.
    for (int i = 0; i < 200; ++i) {
      const auto id = Uuid::new_v4().to_string();
      // Saved before the clock starts, so the sample covers the commit alone.
      if (!f.store->save_recording_selection(id, kAccount, selection, "voice")) state.SkipWithError("selection");
      // The new id in each pass makes this a first commit. Offering a final a second time answers
      // AlreadyCommitted, which the check below rejects as a sample.
      const RetainedVoiceFinal final_result{.account = kAccount, .session_id = id, .task_id = id,
                                            .target_app = "Notes", .raw_text = "hello world",
                                            .final_text = "Hello world.", .selection = selection,
                                            .claim_auto_delivery = true, .append_output_version = true};
      auto start = Clock::now();
      auto committed = f.store->commit_retained_voice_final_with_error(final_result, std::nullopt, [] { return true; });
      ours.push_back(millis_since(start));
      if (!committed || committed->kind != VoiceFinalCommit::Kind::Committed) state.SkipWithError("commit");
      // The statement is formatted before the clock restarts; its id is UUID text without quotes,
      // so it can stand in the SQL as it is.
      const auto sql = fmt::format("BEGIN IMMEDIATE; INSERT INTO raw_commits VALUES ('{}', 'Hello world.'); COMMIT",
                                   id);
      start = Clock::now();
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
      raw.push_back(millis_since(start));
    }
  }
  sqlite3_close_v2(db);
  report(state, ours, raw);
}
// One iteration is enough because the inner loop collects the samples. The time the library prints
// also covers the setup, so the counters are the figures to compare.
BENCHMARK(CommitFinal)->Iterations(1)->Unit(benchmark::kMillisecond);

void ArchiveSixtySeconds(benchmark::State& state) {
  Fixture f;
  // 60 s at 16,000 samples a second: 960,000 samples, or 1,920,000 bytes.
  const std::vector<std::int16_t> samples(60 * 16000, 1234);
  // A 44-byte WAV header plus two bytes a sample, 1,920,044 bytes. Just the size has to match the
  // archive, not the content.
  const std::vector<std::uint8_t> bytes(44 + samples.size() * 2, 7);
  std::vector<double> ours, raw;
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      const auto id = Uuid::new_v4().to_string();
      auto start = Clock::now();
      auto saved = f.store->save_audio_session(id, samples, "Notes", FinalStatus::Processing);
      ours.push_back(millis_since(start));
      if (!saved || !*saved) state.SkipWithError("archive");
      start = Clock::now();
      // The `.raw.wav` ending keeps this file apart from the archive of the same id.
      raw_atomic_write(f.store->recordings_dir() / (id + ".raw.wav"), bytes);
      raw.push_back(millis_since(start));
    }
  }
  report(state, ours, raw);
}
BENCHMARK(ArchiveSixtySeconds)->Iterations(1)->Unit(benchmark::kMillisecond);

void RecoverLongestSpool(benchmark::State& state) {
  Fixture f;
  std::vector<double> ours, raw;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      const auto id = Uuid::new_v4().to_string();
      const auto selection = output_mode::OutputSelection{.mode = output_mode::OutputMode::SmartCleanup};
      auto spool = f.store->begin_capture_recovery(id, kAccount, "Notes", selection);
      if (!spool || !*spool) state.SkipWithError("spool");
      {
        // The inner scope closes the stream, so the whole spool is flushed before anything reads
        // it.
        std::ofstream out(**spool, std::ios::binary | std::ios::trunc);
        const std::vector<char> block(1 << 20, 5);
        // The last write is cut to what is left: a limit of 2.5 blocks gives two full blocks and a
        // half one.
        for (std::uint64_t written = 0; written < recovery::kCaptureLimitBytes; written += block.size())
          out.write(block.data(), static_cast<std::streamsize>(
                                      std::min<std::uint64_t>(block.size(), recovery::kCaptureLimitBytes - written)));
      }
      sqlite3* db = nullptr;
      sqlite3_open_v2(f.store->database_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
      // This same process began the capture, so its pending row gets another run id to pass for
      // one left by an earlier run.
      sqlite3_exec(db, "UPDATE pending_recordings SET run_id='earlier'", nullptr, nullptr, nullptr);
      sqlite3_close_v2(db);

      // The raw side goes first because it needs the spool, and a recovery leaves none behind.
      auto start = Clock::now();
      const auto bytes = raw_read(**spool);
      raw_atomic_write(f.store->recordings_dir() / (id + ".raw.wav"), bytes);
      raw.push_back(millis_since(start));
      start = Clock::now();
      auto restored = f.store->recover_interrupted(kAccount);
      ours.push_back(millis_since(start));
      // Exactly one: 0 would mean the spool was not picked up, and more that the sample covers
      // other recordings too.
      if (!restored || *restored != 1) state.SkipWithError("recovery");
      // Both long files go after each pass, so they don't pile up on the disk; the clock has
      // already been read.
      std::filesystem::remove(f.store->recordings_dir() / (id + ".wav"));
      std::filesystem::remove(f.store->recordings_dir() / (id + ".raw.wav"));
    }
  }
  report(state, ours, raw);
}
BENCHMARK(RecoverLongestSpool)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino::history
