// The statistics store and sync, ours beside a raw baseline measured in the same run:
//   complete_ms / baseline_insert_ms   median of counting one task (one BEGIN IMMEDIATE transaction:
//                                      read, stream, sequence, outbox row, marks) beside one raw
//                                      outbox INSERT in its own transaction on the same database;
//   sync_ms / baseline_posts_ms        one sync of 1,000 increments (10 batches, acknowledged on a
//                                      loopback server) beside the same 10 bodies posted through the
//                                      request layer without the store;
//   view_ms / baseline_cached_ms       median of what the statistics view asks of the service (a
//                                      forced sync within the refresh freshness, then the cached
//                                      snapshot) with 100,000 task rows, beside the cached read alone;
//                                      trim_ms, one trim of those rows, is what each view paid while
//                                      every sync trimmed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "account/statistics.h"
#include "account/statistics_service.h"
#include "auth/session_manager.h"
#include "core/runtime.h"
#include "platform/sim/secret_store.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace parlino::account::statistics {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Times three statistics operations beside simpler work on the same database or server and reports
// the times and their ratios as counters. Each benchmark builds its own Bench, whose constructor
// opens a store in a temporary directory, sets up a loopback server that acknowledges uploads and
// signs a session in; ok has to be checked before the rest is used. Samples are taken by hand with
// a steady clock inside a single iteration, so the results are in the counters, while the
// library's own time also covers work that the samples leave out.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For an even count this takes the upper middle value: 200 samples give index 100, the 101st
  // smallest. The vector must hold at least one sample.
  return v[v.size() / 2];
}

// Members are built in declaration order and destroyed in reverse, so the directory and the
// environment outlive the store, and the runtime outlives the server and the session declared
// after it.
struct Bench {
  Bench() {
    // Has to come before the open, so that the store finds its data root in the temporary
    // directory.
    env.set("PARLINO_TEST_DATA_ROOT", (root.path() / "data").string());
    store.emplace(history::HistoryStore::open("parlino").value());
    server.set_handler([](const test::RecordedRequest& r) {
      if (r.target == kSnapshotPath)
        return test::Reply::json(200, R"({"voice_words":1,"voice_duration_ms":1,"voice_count":1,"question_count":0,)"
                                      R"("version":1,"timezone":"Asia/Shanghai","daily":[]})");
      // The last sequence of the body serves as both acknowledgement and snapshot version: a batch
      // of 101 to 200 is answered with 200 for both, so versions grow from batch to batch.
      const auto last = json::parse(r.body)["increments"].back()["sequence"].get<std::uint64_t>();
      return test::Reply::json(200, fmt::format(R"({{"acknowledged_sequence":{},"statistics":{{"voice_words":1,)"
                                                R"("voice_duration_ms":1,"voice_count":1,"question_count":0,)"
                                                R"("version":{},"timezone":"Asia/Shanghai","daily":[]}}}})",
                                                last, last));
    });
    manager = session.connect(server.base_url()).value();
    const auto pair = auth::TokenResponse{"access", wall_now() + std::chrono::hours(1), "refresh",
                                          wall_now() + std::chrono::hours(24)};
    // Stays false if the tokens could not be installed, and the benchmarks then skip with an
    // error.
    ok = bool(runtime.block_on(session.install_tokens(pair, "device-0001", std::string(64, 'a'))));
  }
  test::TempDir root;
  test::ScopedEnv env;
  std::optional<history::HistoryStore> store;
  rt::Runtime runtime{{.worker_threads = 2}};
  rt::CurrentRuntime current{runtime};
  test::HttpServer server;
  std::shared_ptr<platform::sim::SimSecretStore> secrets = std::make_shared<platform::sim::SimSecretStore>();
  auth::SessionManager session = auth::SessionManager::create_with_service("parlino.bench", {.store = secrets});
  std::shared_ptr<auth::AuthManager> manager;
  bool ok = false;
};

void BM_Complete(benchmark::State& state) {
  Bench b;
  if (!b.ok) return state.SkipWithError("no session");
  for (auto _ : state) {
    std::vector<double> ours, raw;
    for (int i = 0; i < 200; ++i) {
      const std::string id = fmt::format("rec-{}", i);
      // A dictation counts only once it has a duration, so both steps are done before the clock
      // starts.
      if (!register_task(*b.store, b.session, kVoice, id) || !set_voice_duration(*b.store, id, 1000))
        return state.SkipWithError("register failed");
      const auto start = Clock::now();
      if (!complete(*b.store, kVoice, id, 12)) return state.SkipWithError("complete failed");
      ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());

      // Getting the connection is left out of the raw time, while complete() is handed the store
      // and does all its work inside the timed span.
      auto c = b.store->connect().value();
      const auto raw_start = Clock::now();
      auto t = sqlite::Transaction::immediate(c).value();
      // The account 'raw' keeps these rows apart from the session's own, and i + 1 gives the
      // sequences 1 to 200.
      auto insert = c.prepare("INSERT INTO statistics_outbox VALUES ('raw',?1,'2024-05-01T00:00:00+00:00',12,1000,1,0)").value();
      (void)insert.bind_all(std::int64_t{i + 1});
      (void)insert.run();
      (void)t.commit();
      raw.push_back(std::chrono::duration<double, std::milli>(Clock::now() - raw_start).count());
    }
    state.counters["complete_ms"] = median(ours);
    state.counters["baseline_insert_ms"] = median(raw);
    state.counters["complete_ratio"] = median(ours) / median(raw);
  }
}
// One iteration already holds 200 pairs of samples. In a second one rec-0 to rec-199 would be
// counted already, and complete() would have nothing to add.
BENCHMARK(BM_Complete)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Sync1000(benchmark::State& state) {
  Bench b;
  if (!b.ok) return state.SkipWithError("no session");
  const auto identity = b.session.statistics_cached_identity().value();
  for (auto _ : state) {
    // The stream's next sequence is 1001 because the rows below take 1 to 1000.
    std::string sql = fmt::format("INSERT INTO statistics_streams(account,stream_id,next_sequence) VALUES ('{}',"
                                  "'6f1c2e9a-3b4d-4c5e-8f70-1a2b3c4d5e6f',1001);BEGIN;",
                                  identity.identity);
    for (int i = 1; i <= 1000; ++i)
      sql += fmt::format("INSERT INTO statistics_outbox VALUES ('{}',{},'2024-05-01T08:30:00+00:00',2,1000,1,0);",
                         identity.identity, i);
    (void)b.store->connect().value().execute(sql + "COMMIT;");
    // Built outside the timed span, so the baseline does not pay for putting the increments
    // together.
    std::vector<nlohmann::ordered_json> bodies;
    for (int n = 0; n < 10; ++n) {
      Batch batch{"6f1c2e9a-3b4d-4c5e-8f70-1a2b3c4d5e6f", {}, {}};
      for (int i = 1; i <= 100; ++i)
        batch.increments.push_back(Increment{static_cast<std::uint64_t>(n * 100 + i), "2024-05-01T08:30:00+00:00", 2, 1000, 1, 0});
      bodies.push_back(batch_body(batch));
    }

    AccountStatistics statistics(*b.store, b.session, b.manager);
    const auto start = Clock::now();
    auto synced = b.runtime.block_on(statistics.sync(false));
    const double ours = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The sync can fail with an error or succeed with a false value; in neither case is its time
    // reported.
    if (!synced || !*synced) return state.SkipWithError("the sync failed");

    const auto raw_start = Clock::now();
    for (const auto& body : bodies) {
      auto call = auth::AuthorizedCall(auth::kPost, std::string(kIncrementsPath), auth::json_body(body));
      if (!b.runtime.block_on(b.manager->request<json>(std::move(call)))) return state.SkipWithError("a post failed");
    }
    const double raw = std::chrono::duration<double, std::milli>(Clock::now() - raw_start).count();
    state.counters["sync_ms"] = ours;
    state.counters["baseline_posts_ms"] = raw;
    state.counters["sync_ratio"] = ours / raw;
  }
}
BENCHMARK(BM_Sync1000)->Iterations(1)->Unit(benchmark::kMillisecond);


void BM_ViewWith100000Tasks(benchmark::State& state) {
  Bench b;
  if (!b.ok) return state.SkipWithError("no session");
  const auto identity = b.session.statistics_cached_identity().value();
  std::string sql = "BEGIN;";
  for (int i = 0; i < 100'000; ++i)
    sql += fmt::format("INSERT INTO statistics_tasks(kind,task_id,account,occurred_at,counted) VALUES "
                       "('voice','task-{}','{}',strftime('%Y-%m-%dT%H:%M:%SZ','now'),1);",
                       i, identity.identity);
  if (!b.store->connect().value().execute(sql + "COMMIT;")) return state.SkipWithError("filling failed");
  AccountStatistics statistics(*b.store, b.session, b.manager);
  // Gets the first snapshot into the cache outside the timing, so that the loop below measures
  // views with a fresh one.
  if (!b.runtime.block_on(statistics.sync(true))) return state.SkipWithError("the first sync failed");
  for (auto _ : state) {
    std::vector<double> ours, raw;
    // Each pass times the sync with its cached read, then the same read alone, so both medians
    // come from the same state of the database.
    for (int i = 0; i < 50; ++i) {
      auto start = Clock::now();
      if (!b.runtime.block_on(statistics.sync(true))) return state.SkipWithError("the sync failed");
      if (!cached(*b.store, identity.identity)) return state.SkipWithError("the cached read failed");
      ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      start = Clock::now();
      if (!cached(*b.store, identity.identity)) return state.SkipWithError("the cached read failed");
      raw.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const auto start = Clock::now();
    // Runs once after the samples, so the trim cannot affect them.
    if (!maintain(*b.store)) return state.SkipWithError("the trim failed");
    state.counters["trim_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.counters["view_ms"] = median(ours);
    state.counters["baseline_cached_ms"] = median(raw);
    state.counters["view_ratio"] = median(ours) / median(raw);
  }
}
BENCHMARK(BM_ViewWith100000Tasks)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino::account::statistics
