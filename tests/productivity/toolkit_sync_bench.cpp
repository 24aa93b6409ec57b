// The toolkit service's costs, each against raw work in the same run: the state read with 500
// snippets (ours: the service's read through the account guard and the blocking pool; raw: one
// immediate transaction that reads the row and parses its JSON) and one push of a queue of 50 and
// of 500 operations (ours: a synchronisation cycle against the development service on loopback, per
// push; raw: as many other bodies posted with libcurl on one connection to a service of its own,
// whose toolkit grows as ours does), and the queueing of those operations before (ours:
// enqueue_operation; raw: a durable insert of each payload). Counters in ms, ratio of medians; the
// CPU counters leave out what the service itself spends.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "auth/auth_manager.h"
#include "auth/session_manager.h"
#include "core/runtime.h"
#include "devserver/toolkit_service.h"
#include "history/store.h"
#include "platform/sim/secret_store.h"
#include "productivity/queue.h"
#include "productivity_service/service.h"
#include "shell/headless/headless_shell.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace parlino::productivity {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string bench_uuid(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }
// CPU time of the whole process (the loopback service included), which the machine's load does
// not stretch as it stretches the thread hand-offs of the wall time.
double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}
double since_ms(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }
double at_quantile(std::vector<double> v, double q) {
  const auto at = v.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return *at;
}
void report_figures(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& raw) {
  state.counters["ours_median_ms"] = at_quantile(ours, 0.5);
  state.counters["raw_median_ms"] = at_quantile(raw, 0.5);
  state.counters["ratio"] = at_quantile(ours, 0.5) / at_quantile(raw, 0.5);
}

// A signed-in service over a private data root, talking to `base_url`.
struct BenchService {
  explicit BenchService(std::string base_url) {
    env.set("PARLINO_TEST_DATA_ROOT", root.path().string());
    store.emplace(history::HistoryStore::open("parlino").value());
    shell::ShellConfig config;
    shell::WindowOptions main;
    main.label = "main";
    main.url = "/index.html";
    config.windows.push_back(main);
    headless = std::make_unique<shell::HeadlessShell>(std::move(config), shell::Handlers{});
    (void)headless->start();
    auth::SessionOptions options;
    options.store = std::make_shared<platform::sim::SimSecretStore>();
    session.emplace(auth::SessionManager::create_with_service("parlino.auth", std::move(options)));
    manager = session->connect(std::move(base_url)).value();
    const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    (void)runtime.block_on(session->install_tokens(auth::TokenResponse{"access", now + 1h, "refresh", now + 240h},
                                                   "device-0001", std::string(64, 'a')));
    account = session->statistics_cached_identity().value().identity;
    service = std::make_shared<productivity_service::ProductivityService>(headless->app(), *store, *session, manager);
  }
  ~BenchService() {
    service.reset();
    runtime.shutdown();
  }

  test::TempDir root;
  test::ScopedEnv env;
  rt::Runtime runtime{rt::Options{.worker_threads = 2}};
  rt::CurrentRuntime current{runtime};
  std::optional<history::HistoryStore> store;
  std::unique_ptr<shell::HeadlessShell> headless;
  std::optional<auth::SessionManager> session;
  std::shared_ptr<auth::AuthManager> manager;
  std::string account;
  std::shared_ptr<productivity_service::ProductivityService> service;
};

void BM_StateReadWith500Snippets(benchmark::State& state) {
  BenchService b("http://127.0.0.1:9");
  CloudSnapshot toolkit;
  toolkit.revision = 3;
  for (int i = 0; i < 500; ++i)
    toolkit.snippets.push_back(Snippet{bench_uuid(i), fmt::format("Snippet {}", i), fmt::format("trigger {}", i),
                                       fmt::format("The replacement text of snippet number {}.", i), true, 1,
                                       "2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z"});
  {
    auto c = b.store->connect().value();
    auto insert = c.prepare("INSERT INTO productivity_cache(account,snapshot_json,last_synced_at) VALUES(?1,?2,'t')").value();
    (void)insert.bind_all(b.account, write_snapshot(toolkit));
    (void)insert.run();
  }
  sqlite3* raw = nullptr;
  sqlite3_open((b.store->recordings_dir().parent_path() / "history.db").c_str(), &raw);
  sqlite3_busy_timeout(raw, 5000);
  auto raw_read = [&] {
    sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw, "SELECT snapshot_json FROM productivity_cache WHERE account=?1", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, b.account.data(), static_cast<int>(b.account.size()), SQLITE_STATIC);
    std::size_t members = 0;
    while (sqlite3_step(s) == SQLITE_ROW)
      members += nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))).size();
    sqlite3_finalize(s);
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(members);
  };
  std::vector<double> ours, base;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      auto start = Clock::now();
      auto read = b.runtime.block_on(b.service->state());
      ours.push_back(since_ms(start));
      if (!read || (*read)["snippets"].size() != 500) return state.SkipWithError("the state read failed");
      start = Clock::now();
      raw_read();
      base.push_back(since_ms(start));
    }
  }
  sqlite3_close(raw);
  report_figures(state, ours, base);
}
BENCHMARK(BM_StateReadWith500Snippets)->Iterations(1)->Unit(benchmark::kMillisecond);

std::size_t discard_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void BM_PushOfQueuedOperations(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  test::HttpServer server;
  // The cycle's pushes go to one account, the raw bodies to another, each from an empty toolkit.
  devserver::ToolkitService toolkit;
  std::atomic<bool> raw_phase{false};
  std::atomic<double> service_cpu_ms{0};
  server.set_handler([&](const test::RecordedRequest& r) {
    const double start = thread_cpu_ms();
    auto reply = toolkit.answer(raw_phase ? "bench-raw" : "bench", r).value_or(test::Reply::json(404, "{}"));
    service_cpu_ms = service_cpu_ms + (thread_cpu_ms() - start);
    return reply;
  });
  BenchService b(server.base_url());
  std::vector<SyncRequest> queued, replayed;
  for (int i = 0; i < count; ++i) {
    queued.push_back(SyncRequest{bench_uuid(10'000 + i),
                                 {Mutation{SnippetMutation{bench_uuid(i), 0, false,
                                                           SnippetValue{"", fmt::format("t{}", i), "text", true}}}}});
    replayed.push_back(SyncRequest{bench_uuid(20'000 + i),
                                   {Mutation{SnippetMutation{bench_uuid(1000 + i), 0, false,
                                                             SnippetValue{"", fmt::format("r{}", i), "text", true}}}}});
  }
  // Queueing, against raw durable inserts of the same payloads into a table of their own.
  sqlite3* raw_queue = nullptr;
  sqlite3_open((b.root.path() / "raw_queue.db").c_str(), &raw_queue);
  sqlite3_exec(raw_queue, "PRAGMA journal_mode=WAL; CREATE TABLE queue(sequence INTEGER PRIMARY KEY, payload TEXT)",
               nullptr, nullptr, nullptr);
  std::vector<double> ours, base;
  for (auto _ : state) {
    double cpu_start = process_cpu_ms();
    {
      auto c = b.store->connect().value();
      for (const auto& r : queued)
        if (!enqueue_operation(c, b.account, r)) return state.SkipWithError("queueing failed");
    }
    state.counters["queue_cpu_ms_per_op"] = (process_cpu_ms() - cpu_start) / count;
    cpu_start = process_cpu_ms();
    for (const auto& r : replayed) {
      const std::string payload = write_request(r);
      sqlite3_stmt* insert = nullptr;
      sqlite3_exec(raw_queue, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      sqlite3_prepare_v2(raw_queue, "INSERT INTO queue(payload) VALUES(?1)", -1, &insert, nullptr);
      sqlite3_bind_text(insert, 1, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_finalize(insert);
      sqlite3_exec(raw_queue, "COMMIT", nullptr, nullptr, nullptr);
    }
    state.counters["raw_queue_cpu_ms_per_op"] = (process_cpu_ms() - cpu_start) / count;
    cpu_start = process_cpu_ms();
    service_cpu_ms = 0;
    auto start = Clock::now();
    auto synced = b.runtime.block_on(b.service->sync(b.session->account_revision()));
    const double total = since_ms(start);
    state.counters["ours_cpu_ms_per_op"] = (process_cpu_ms() - cpu_start - service_cpu_ms) / count;
    state.counters["service_cpu_ms_per_op"] = service_cpu_ms / count;
    if (!synced || (*synced)["sync"]["pending_operations"] != 0) return state.SkipWithError("the cycle failed");
    ours.push_back(total / count);

    raw_phase = true;
    cpu_start = process_cpu_ms();
    service_cpu_ms = 0;

    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Authorization: Bearer access");
    const std::string url = server.base_url() + "/v1/productivity/sync";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
    bool refused = false;
    for (const auto& r : replayed) {
      const std::string body = write_request(r);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      start = Clock::now();
      long status = 0;
      refused = curl_easy_perform(curl) != CURLE_OK ||
                curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200;
      if (refused) break;
      base.push_back(since_ms(start));
    }
    state.counters["raw_cpu_ms_per_op"] = (process_cpu_ms() - cpu_start - service_cpu_ms) / count;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (refused) return state.SkipWithError("a raw push was refused");
  }
  sqlite3_close(raw_queue);
  report_figures(state, ours, base);
}
// Per operation: a cost that grows with the queue shows as a larger figure at 500 than at 50.
BENCHMARK(BM_PushOfQueuedOperations)->Arg(50)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino::productivity
