// The onboarding service's two hot paths in a practice run, on a real history.db and a headless
// main window: `state` (the page's and the sign-in state's read) against the same five database
// reads done directly, and `publish` of one status (gates, document edit, emit) against the bare
// emit of the document. Counters: ours_us and raw_us (medians), ratio.
#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "auth/auth_manager.h"
#include "auth/session_binding.h"
#include "auth/session_manager.h"
#include "core/runtime.h"
#include "history/settings.h"
#include "shell/main_thread.h"
#include "onboarding/onboarding.h"
#include "platform/sim/secret_store.h"
#include "support/inert_neighbours.h"
#include "shell/headless/headless_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace parlino::onboarding {
namespace {

using Clock = std::chrono::steady_clock;
// Both benchmarks run this many rounds in their single iteration, so each median is taken over 200
// samples.
constexpr int kRounds = 200;

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Takes the samples by value because nth_element reorders them. The vector must not be empty,
// since index 0 would then be read past the end. For an even count it gives the upper of the two
// middle values: 200 samples give v[100], the 101st smallest.
double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// A signed-in account, a history store and a shown, focused main window with an open practice run.
struct Bench {
  // Members are destroyed in reverse order, so the service, manager and shell go before the store
  // and the runtime, and the directory under them all goes last. Keep that order when adding one.
  test::TempDir root;
  test::ScopedEnv env;
  rt::Runtime runtime{rt::Options{.worker_threads = 2}};
  rt::CurrentRuntime current{runtime};
  std::shared_ptr<platform::sim::SimSecretStore> secrets = std::make_shared<platform::sim::SimSecretStore>();
  std::optional<history::HistoryStore> store;
  std::unique_ptr<shell::HeadlessShell> headless;
  std::shared_ptr<auth::AuthManager> manager;
  std::shared_ptr<Onboarding> service;
  // Moved out of `created` so the receiving end outlives start(); nothing in the benchmarks takes
  // from it.
  std::optional<ActionReceiver> actions;
  PracticeTarget target;

  // The steps build on each other: data root, secret store, session record, history, shell,
  // session, service, run. The first failing step returns its error, and the benchmark is then
  // skipped with that report.
  Result<void> start() {
    env.set("PARLINO_TEST_DATA_ROOT", root.path().string());
    platform::install_secret_store(secrets);
    auth::SessionBinding binding{.account_key = std::string(64, 'a'), .device_id = "device-0001",
                                 .refresh_token = "refresh-1", .refresh_attempt = std::nullopt,
                                 .refresh_expires_at = std::nullopt};
    // Stored before SessionManager::create, so the account is already there when the session
    // manager is built.
    secrets->put_raw("parlino.auth", auth::kSessionItem, PARLINO_TRY(auth::encode_session_binding(binding)));
    store.emplace(PARLINO_TRY(history::HistoryStore::open("parlino")));
    shell::ShellConfig config;
    shell::WindowOptions main;
    main.label = "main";
    main.url = "/index.html";
    config.windows.push_back(main);
    headless = std::make_unique<shell::HeadlessShell>(std::move(config), shell::Handlers{});
    PARLINO_TRY(headless->start());
    shell::main_thread::register_app(headless->app());
    auto session = PARLINO_TRY(auth::SessionManager::create("parlino"));
    // No account service is started here; the sign-in rests on the stored binding and the verified
    // flag set next.
    manager = PARLINO_TRY(session.connect("http://127.0.0.1:9"));
    // Without this the session counts as signed out and state() returns an error.
    session.set_session_verified(true);
    // Callbacks that do nothing keep keyboard work out of the timings.
    KeyboardRouting quiet{.set_window = [](std::optional<std::uint64_t>, bool) {},
                          .set_translation_hotkey = [](std::string_view) -> Result<void> { return {}; },
                          .dom_key = [](std::uint64_t, std::string_view, bool, bool) -> Result<bool> { return false; }};
    auto created = Onboarding::create({.app = headless->app(),
                                       .history = *store,
                                       .session = session,
                                       .assistant = parlino::test::inert_assistant(),
                                       .keyboard = std::move(quiet)});
    service = created.service;
    actions.emplace(std::move(created.actions));
    auto window = *headless->app().window("main");
    PARLINO_TRY(window.show());
    headless->window_event("main", shell::WindowEvent::focus(true));
    // Identity and revision come from one call, so the target matches the current session. With an
    // older revision state() would report no active run, and StateInARun would stop at its check.
    const auto identity = PARLINO_TRY(session.statistics_cached_identity());
    target.run_id = "11111111-1111-4111-8111-111111111111";
    target.account = identity.identity;
    target.window_label = "main";
    target.window_identity = PARLINO_TRY(window.native_id());
    target.account_revision = identity.revision;
    target.phase = PracticePhase::Practice;
    service->install_run(target, practice_document(target));
    return {};
  }
  // Runs before any member is destroyed, and also when start() failed halfway, so the process-wide
  // secret store does not stay installed for the next Bench.
  ~Bench() { platform::install_secret_store(nullptr); }
};

// The same reads `state` makes, straight from the store.
Result<void> raw_reads(const history::HistoryStore& store, const std::string& key) {
  {
    // The inner block ends this connection's life before the four store reads that follow.
    auto connection = PARLINO_TRY(store.connect());
    (void)PARLINO_TRY(history::get_setting(connection, key));
  }
  (void)PARLINO_TRY(store.output_settings());
  (void)PARLINO_TRY(store.microphone_device());
  (void)PARLINO_TRY(store.voice_hotkey());
  (void)PARLINO_TRY(store.assistant_hotkey());
  return {};
}

void StateInARun(benchmark::State& state) {
  Bench b;
  if (auto started = b.start(); !started) return state.SkipWithError(started.error().report().c_str());
  // Worked out once, outside the timed spans, so raw_us does not include hashing the identity.
  const std::string key = history::guide_progress::progress_key(b.target.account);
  std::vector<double> ours, raw;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      // The two sides alternate within a round, so a slow spell of the machine falls on both.
      auto start = Clock::now();
      auto document = b.service->state();
      ours.push_back(micros_since(start));
      // Checked after the sample is taken, so it costs no measured time. It also makes sure the
      // read covered an open run and not the shorter inactive answer.
      if (!document || (*document)["active"] != true) return state.SkipWithError("state failed");
      start = Clock::now();
      if (!raw_reads(*b.store, key)) return state.SkipWithError("raw reads failed");
      raw.push_back(micros_since(start));
    }
  }
  state.counters["ours_us"] = median(ours);
  state.counters["raw_us"] = median(raw);
  // A ratio of the two medians, not the median of per-round ratios: 300 us against 200 us gives
  // 1.5.
  state.counters["ratio"] = median(ours) / median(raw);
}

void PublishInARun(benchmark::State& state) {
  Bench b;
  if (auto started = b.start(); !started) return state.SkipWithError(started.error().report().c_str());
  const auto app = b.headless->app();
  const auto document = practice_document(b.target);
  std::vector<double> ours, raw;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      auto start = Clock::now();
      // Even rounds send "processing" and odd ones "recording", so no call repeats the status of
      // the one before it.
      b.service->publish(b.target, "task-1", i % 2 ? "recording" : "processing", std::nullopt, std::nullopt);
      ours.push_back(micros_since(start));
      start = Clock::now();
      (void)app.emit_to("main", kPracticeEvent, nlohmann::json(document));
      raw.push_back(micros_since(start));
    }
  }
  state.counters["ours_us"] = median(ours);
  state.counters["raw_us"] = median(raw);
  state.counters["ratio"] = median(ours) / median(raw);
}

// One iteration, because the rounds are looped inside. The framework's own time covers both sides
// and the checks together, so compare the counters instead.
BENCHMARK(StateInARun)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(PublishInARun)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino::onboarding
