// The store's connections against raw SQLite in the same run: a settings read against one SELECT on
// an open connection, a settings write against one upsert on an open connection (both in WAL mode
// with SQLite's default synchronous setting), and the syncs of a fresh file's bootstrap against one
// raw transaction on a fresh file; opening the store and the interface settings snapshot against raw
// equivalents. Counters: ours_us, raw_us, ratio (medians of paired runs).
#include <dlfcn.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "history/settings.h"
#include "history/store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

// Every fsync and fdatasync of the process, SQLite's included, is counted here.
namespace {
std::atomic<long> g_syncs{0};
}

extern "C" int fdatasync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  g_syncs.fetch_add(1);
  return real(fd);
}

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  g_syncs.fetch_add(1);
  return real(fd);
}

namespace parlino::history {
namespace {

using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// A raw connection on the store's file.
struct Raw {
  explicit Raw(const std::filesystem::path& path) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db, 5000);
  }
  ~Raw() { sqlite3_close_v2(db); }
  void run(const char* sql, const char* key, const char* value) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, key, -1, SQLITE_STATIC);
    if (value != nullptr) sqlite3_bind_text(stmt, 2, value, -1, SQLITE_STATIC);
    while (sqlite3_step(stmt) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
  }
  sqlite3* db = nullptr;
};

void report(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& raw) {
  const double o = median(ours), r = median(raw);
  state.counters["ours_us"] = o;
  state.counters["raw_us"] = r;
  state.counters["ratio"] = o / r;
}

struct Fixture {
  Fixture() {
    env.set("PARLINO_TEST_DATA_ROOT", root.path().string());
    store.emplace(*HistoryStore::open("parlino"));
  }
  test::TempDir root;
  test::ScopedEnv env;
  std::optional<HistoryStore> store;
};

void SettingsRead(benchmark::State& state) {
  Fixture f;
  Raw raw(f.store->database_path());
  std::vector<double> ours, base;
  for (auto _ : state) {
    for (int i = 0; i < 2000; ++i) {
      auto start = Clock::now();
      auto hotkey = f.store->quick_dock_enabled();
      ours.push_back(micros_since(start));
      if (!hotkey) state.SkipWithError(hotkey.error().message().c_str());
      start = Clock::now();
      raw.run("SELECT value FROM settings WHERE key = ?1", "quick_dock_enabled", nullptr);
      base.push_back(micros_since(start));
    }
  }
  report(state, ours, base);
}
BENCHMARK(SettingsRead)->Iterations(1)->Unit(benchmark::kMillisecond);

void SettingsWrite(benchmark::State& state) {
  Fixture f;
  Raw raw(f.store->database_path());
  std::vector<double> ours, base;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      auto start = Clock::now();
      auto written = f.store->set_quick_dock_enabled(i % 2 == 0);
      ours.push_back(micros_since(start));
      if (!written) state.SkipWithError(written.error().message().c_str());
      start = Clock::now();
      raw.run("INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
              "bench_raw", i % 2 == 0 ? "true" : "false");
      base.push_back(micros_since(start));
    }
  }
  report(state, ours, base);
}
BENCHMARK(SettingsWrite)->Iterations(1)->Unit(benchmark::kMillisecond);

// Opening the current file and reading one setting, against a raw open, one prepared SELECT and a
// close of the same file. Arg 0: no store is open before (the first open of a run); arg 1: another
// store on the file stays open, as the application's does when it opens the store again.
void StoreOpen(benchmark::State& state) {
  Fixture f;
  const auto path = f.store->database_path();
  if (state.range(0) == 0) f.store.reset();
  std::vector<double> ours, base;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      auto start = Clock::now();
      {
        auto store = HistoryStore::open("parlino");
        if (!store) {
          state.SkipWithError(store.error().message().c_str());
          return;
        }
        auto enabled = store->quick_dock_enabled();
        if (!enabled) state.SkipWithError(enabled.error().message().c_str());
      }
      ours.push_back(micros_since(start));
      start = Clock::now();
      {
        Raw raw(path);
        raw.run("SELECT value FROM settings WHERE key = ?1", "quick_dock_enabled", nullptr);
      }
      base.push_back(micros_since(start));
    }
  }
  report(state, ours, base);
}
BENCHMARK(StoreOpen)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// The interface settings object against one transaction of prepared SELECTs of its stored keys on
// an open raw connection.
void UiSettingsSnapshot(benchmark::State& state) {
  Fixture f;
  Raw raw(f.store->database_path());
  static constexpr const char* kKeys[] = {
      "history_retention", "quick_dock_enabled", "microphone_device", "input_languages", "input_language",
      "voice_hotkey", "assistant_hotkey", "appearance", "voice_cleanup_enabled",
      "translation_shortcut_cleanup_enabled", "translation_hotkey", "target_language_favorites", "target_language",
      "cleanup_context_enabled", "transforms_enabled", "transforms_default_id", "update_mode",
      "recording_sounds_enabled", "mute_other_audio_while_recording", "recording_sounds_volume", "chat_retention",
      "ui_language"};
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(raw.db, "SELECT value FROM settings WHERE key = ?1", -1, &select, nullptr);
  std::vector<double> ours, base;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      auto start = Clock::now();
      auto settings = f.store->ui_settings_snapshot();
      ours.push_back(micros_since(start));
      if (!settings) state.SkipWithError(settings.error().message().c_str());
      start = Clock::now();
      sqlite3_exec(raw.db, "BEGIN", nullptr, nullptr, nullptr);
      for (const char* key : kKeys) {
        sqlite3_bind_text(select, 1, key, -1, SQLITE_STATIC);
        while (sqlite3_step(select) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(select, 0));
        sqlite3_reset(select);
      }
      sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
      base.push_back(micros_since(start));
    }
  }
  sqlite3_finalize(select);
  report(state, ours, base);
}
BENCHMARK(UiSettingsSnapshot)->Iterations(1)->Unit(benchmark::kMillisecond);

// Syncs of opening a fresh file (the bootstrap) against one raw transaction that creates a table
// in a fresh WAL file; "close_syncs" is what closing the store's last connection adds.
void BootstrapSyncs(benchmark::State& state) {
  long ours = 0, raw = 0, close = 0;
  for (auto _ : state) {
    {
      test::TempDir root;
      test::ScopedEnv env;
      env.set("PARLINO_TEST_DATA_ROOT", root.path().string());
      const long before = g_syncs.load();
      auto store = HistoryStore::open("parlino");
      ours = g_syncs.load() - before;
      if (!store) state.SkipWithError(store.error().message().c_str());
      const long before_close = g_syncs.load();
      store = fail("closed");
      close = g_syncs.load() - before_close;
    }
    {
      test::TempDir root;
      sqlite3* db = nullptr;
      sqlite3_open_v2((root / "raw.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
      const long before = g_syncs.load();
      sqlite3_exec(db, "PRAGMA journal_mode=WAL; BEGIN IMMEDIATE; CREATE TABLE t (v); COMMIT;", nullptr, nullptr,
                   nullptr);
      raw = g_syncs.load() - before;
      sqlite3_close_v2(db);
    }
  }
  state.counters["ours_syncs"] = static_cast<double>(ours);
  state.counters["raw_syncs"] = static_cast<double>(raw);
  state.counters["close_syncs"] = static_cast<double>(close);
}
BENCHMARK(BootstrapSyncs)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino::history
