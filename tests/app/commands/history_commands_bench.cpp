// History commands at scale, each beside a raw baseline measured in the same run:
// - the replay's hand-over of a 30-minute recording into a speech task's audio channel (each
//   16,000-sample slice acknowledged before the next) beside copying the same slices one by one
//   without a channel; counters handover_ms_per_audio_minute, raw_ms_per_audio_minute, ratio;
// - `ui_history_list` (50 entries) plus `ui_history_detail` through the dispatcher of a headless
//   desktop at 100,000 entries beside the two store calls alone; counters dispatcher_ms, store_ms
//   (medians), ratio.
#include <algorithm>
#include <chrono>
#include <future>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/commands/commands.h"
#include "app/desktop_state.h"
#include "audio/replay.h"
#include "auth/auth_manager.h"
#include "auth/session_binding.h"
#include "auth/session_manager.h"
#include "core/runtime.h"
#include "diagnostics/session_record.h"
#include "history/external.h"
#include "platform/sim/secret_store.h"
#include "shell/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "support/history_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace parlino::app {
namespace {

using Clock = std::chrono::steady_clock;
// 30 * 60 * 16,000 gives 28,800,000 samples, which is 1,800 whole slices of 16,000 with no
// remainder.
constexpr std::size_t kMinutes = 30;
constexpr std::size_t kSamples = kMinutes * 60 * 16000;
constexpr int kRows = 100'000;

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the vector by value because nth_element reorders it. It must not be empty. With 9 values
// it returns index 4, the true middle; with an even count such as 4 it returns index 2, the upper
// of the two middle values.
double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Takes every slice and acknowledges it, as the speech session's audio source does.
rt::Task<void> acknowledge_all(audio::EventReceiver audio) {
  // Runs until recv yields nothing. Events other than PcmWithAck are taken and dropped without a
  // reply.
  for (;;) {
    auto event = co_await audio.recv();
    if (!event) co_return;
    if (auto* chunk = std::get_if<audio::PcmWithAck>(&*event)) chunk->stored->send(std::monostate{});
  }
}

void HandOverOfA30MinuteRecording(benchmark::State& state) {
  rt::Runtime runtime(rt::Options{.worker_threads = 2});
  // Built outside the timed part and shared read-only, so allocating and filling 28.8 million
  // samples counts for neither side.
  auto pcm = std::make_shared<const audio::Samples>(kSamples, std::int16_t(1200));
  double handover_ms = 0, raw_ms = 0;
  for (auto _ : state) {
    auto [tx, rx] = rt::channel<audio::AudioEvent>();
    auto started = Clock::now();
    // Spawned before block_on so that a worker can acknowledge slices while this thread waits for
    // the replay; the other way round, the replay would wait for acknowledgements nobody sends.
    auto consumer = runtime.spawn(acknowledge_all(std::move(rx)));
    auto failure = runtime.block_on(
        audio::replay_recording(std::move(tx), pcm, diagnostics::new_session_metrics("bench", rt::Clock::now())));
    handover_ms = millis_since(started);
    if (failure) return state.SkipWithError("the hand-over failed");

    // The same clock variable is restarted, so the baseline excludes the hand-over and its failure
    // check.
    started = Clock::now();
    // Copies each slice into a fresh buffer. The min keeps the end in range if the sample count
    // stops being a multiple of 16,000; today the last slice starts at 28,784,000 and is full.
    for (std::size_t at = 0; at < pcm->size(); at += 16000) {
      audio::Samples chunk(pcm->begin() + std::ptrdiff_t(at), pcm->begin() + std::ptrdiff_t(std::min(at + 16000, pcm->size())));
      // Makes the copy count as used, so the compiler cannot remove the loop being timed.
      benchmark::DoNotOptimize(chunk.data());
    }
    raw_ms = millis_since(started);
  }
  // Both times are divided by the 30 minutes of audio. They are overwritten by each pass rather
  // than summed, which fits the single iteration registered below.
  state.counters["handover_ms_per_audio_minute"] = handover_ms / kMinutes;
  state.counters["raw_ms_per_audio_minute"] = raw_ms / kMinutes;
  state.counters["ratio"] = raw_ms > 0 ? handover_ms / raw_ms : 0;
}
// The library's own time covers hand-over and baseline together, so the counters are the figures
// to compare.
BENCHMARK(HandOverOfA30MinuteRecording)->Iterations(1)->Unit(benchmark::kMillisecond);

// Writes kRows entries and as many owner rows in one transaction, so there is a single commit
// instead of 200,000. Row i gets id i and session 's' followed by i, and lies 600 seconds after
// its predecessor: row 3 is session s3 at 1640995200 + 1800. The second statement repeats the same
// numbering, so each session has its owner.
Result<void> fill(const history::HistoryStore& store, const std::string& account) {
  auto connection = PARLINO_TRY(store.connect());
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  PARLINO_TRY(connection.execute(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
      "INSERT INTO history (id, created_at, raw_text, clean_text, target_app, delivery_method, session_id, status, "
      "duration_ms, source) SELECT i, strftime('%Y-%m-%dT%H:%M:%SZ', 1640995200 + i * 600, 'unixepoch'), "
      "'please send the report ' || i, 'Please send the report ' || i || '.', 'Notes', 'paste', 's' || i, "
      "'completed', 4000, 'speech' FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
      "INSERT INTO recording_owners (session_id, account) SELECT 's' || i, '{1}' FROM n;",
      kRows, account)));
  return transaction.commit();
}

// A desktop over a filled database. The constructor cannot return an error, so it leaves early
// when a checked step fails and `store` stays empty; callers must test `store` before using
// anything else.
struct Desktop {
  Desktop() {
    // Set before the store and the session manager are opened, so that both already see it.
    env.set("PARLINO_TEST_DATA_ROOT", root.path().string());
    history::external::install(test::fake_history_services());
    platform::install_secret_store(secrets);
    auth::SessionBinding binding{.account_key = std::string(64, 'a'),
                                 .device_id = "device-0001",
                                 .refresh_token = "refresh-1",
                                 .refresh_attempt = std::nullopt,
                                 .refresh_expires_at = std::nullopt};
    // The binding has to be in the secret store before the session manager is created and asked
    // for its cached identity.
    secrets->put_raw("parlino.auth", auth::kSessionItem, auth::encode_session_binding(binding).value());
    auto opened = history::HistoryStore::open("parlino");
    auto made = auth::SessionManager::create("parlino");
    if (!opened || !made) return;
    auto manager = made->connect("http://127.0.0.1:9");
    if (!manager) return;
    auto identity = made->statistics_cached_identity();
    // The rows are filled under the identity the session manager reports, not under a fixed
    // string, so the account-scoped queries find them.
    if (!identity || !fill(*opened, identity->identity)) return;

    dispatcher = std::make_shared<shell::Dispatcher>(spawn_command_task);
    register_commands(*dispatcher);
    shell::ShellConfig config;
    shell::WindowOptions main;
    main.label = "main";
    main.url = "/index.html";
    config.windows.push_back(main);
    shell::Handlers handlers;
    // The handler holds its own shared reference to the dispatcher, so the dispatcher lives at
    // least as long as the handler.
    handlers.invoke = [d = dispatcher](shell::Invocation& inv) { return d->dispatch(inv); };
    headless = std::make_unique<shell::HeadlessShell>(std::move(config), std::move(handlers));
    // The states are handed over before the shell starts and before the first command could look
    // them up.
    auto app = headless->app();
    (void)app.manage(std::make_shared<DesktopState>(*opened, "Parlino", "parlino"));
    (void)app.manage(*manager);
    (void)app.manage(std::make_shared<auth::SessionManager>(*made));
    if (!headless->start()) return;
    account = identity->identity;
    // Comes last: a store that is set means the checked steps above succeeded. Moving it earlier
    // would leave the desktop state to be built from a moved-from object.
    store.emplace(std::move(*opened));
  }
  // The shell is reset by hand because members are destroyed only after this body, which would be
  // after the runtime's shutdown. The process-wide services are taken out last, when nothing of
  // this desktop runs any more.
  ~Desktop() {
    headless.reset();
    runtime.shutdown();
    platform::install_secret_store(nullptr);
    history::external::install({});
  }

  // Pumps the shell on the calling thread until the answer is there; the zero wait only polls the
  // future, so get() does not block.
  shell::Answer invoke(std::string command, shell::Json args) {
    auto answer = headless->invoke("main", std::move(command), std::move(args));
    headless->pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return answer.get();
  }

  test::TempDir root;
  test::ScopedEnv env;
  rt::Runtime runtime{rt::Options{.worker_threads = 2}};
  // Refers to `runtime`, so it must stay declared after it and be destroyed before it.
  rt::CurrentRuntime current{runtime};
  std::shared_ptr<platform::sim::SimSecretStore> secrets = std::make_shared<platform::sim::SimSecretStore>();
  std::shared_ptr<shell::Dispatcher> dispatcher;
  std::unique_ptr<shell::HeadlessShell> headless;
  std::optional<history::HistoryStore> store;
  std::string account;
};

void ListAndDetailAt100kEntries(benchmark::State& state) {
  Desktop desktop;
  if (!desktop.store) return state.SkipWithError("cannot build the desktop");
  std::vector<double> dispatched, direct;
  for (auto _ : state) {
    // Nine rounds give the median a true middle value. Taking the dispatcher and the store in turn
    // spreads changes in machine load over both.
    for (int i = 0; i < 9; ++i) {
      auto started = Clock::now();
      auto page = desktop.invoke("ui_history_list", {{"query", ""}, {"cursor", nullptr}, {"limit", 50}});
      // An empty page is an error too, because the next step reads the first item.
      if (!page.ok || page.value["items"].empty()) return state.SkipWithError(page.value.dump().c_str());
      const auto& id = page.value["items"][0]["id"];
      // Accepts an id given as a string or as a number. dump() turns 42 into the text 42, but
      // would put quotation marks around a string, hence the distinction.
      const std::string first = id.is_string() ? id.get<std::string>() : id.dump();
      auto detail = desktop.invoke("ui_history_detail", {{"id", first}});
      if (!detail.ok) return state.SkipWithError(detail.value.dump().c_str());
      dispatched.push_back(millis_since(started));

      started = Clock::now();
      // Asks for the same first page as the command did: empty query, no cursor, 50 entries. The
      // detail below uses the id that page returned.
      auto list = desktop.store->history_list_for_account(desktop.account, "all", "", std::nullopt, 50);
      auto one = desktop.store->history_detail_for_account(first, desktop.account);
      if (!list || !one) return state.SkipWithError("the store calls failed");
      direct.push_back(millis_since(started));
    }
  }
  const double d = median(dispatched), s = median(direct);
  state.counters["dispatcher_ms"] = d;
  state.counters["store_ms"] = s;
  state.counters["ratio"] = s > 0 ? d / s : 0;
}
BENCHMARK(ListAndDetailAt100kEntries)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino::app
