// The history retry service on paused time: a signed-in session whose smart cleanup goes to a
// loopback account service, the real history database, a headless shell that records the events,
// and a fake speech provider whose sessions the test feeds and acknowledges.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "history_retry/service.h"
#include "auth/session_fixture.h"
#include "core/log.h"
#include "core/sqlite.h"
#include "core/uuid.h"
#include "history/entries.h"
#include "history/events.h"
#include "history/external.h"
#include "history/wav.h"
#include "keyboard/state.h"
#include "locale/locale.h"
#include "shell/headless/headless_shell.h"
#include "support/finish_fakes.h"
#include "support/history_fixture.h"
#include "support/scoped_env.h"
#include "support/session_fakes.h"
#include "support/temp_dir.h"

namespace parlino::history_retry {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Entries with audio share this one id, so a test that needs a second such entry first deletes the
// earlier rows.
constexpr std::string_view kRecording = "33333333-3333-4333-8333-333333333333";
constexpr std::string_view kCapabilities =
    R"({"protocol":"parlino.voice.v1","audio":{"encoding":"pcm_s16le","sample_rate":16000,"channels":1},)"
    R"("languages":["en"],"max_languages":3,"hotwords":false,"max_session_seconds":600,)"
    R"("cleanup_profile":{"version":1,"max_prompt_chars":8000},"recovery":{"minimum_seconds":5,)"
    R"("duration_multiplier":1,"overhead_seconds":2,"cleanup_timeout_seconds":0}})";

// The metrics reports ("session performance" and "voice attempt terminal checkpoint") written while it lives.
class MetricReports {
 public:
  // The callback captures this and may run on whichever thread writes the log, so it appends under
  // the lock.
  MetricReports()
      : subscription_(log::subscribe(*log::Filter::parse("parlino_client::diagnostics=info"), [this](const log::Event& e) {
          // The filter selects by target and level only, so other messages of the same target are
          // dropped here.
          if (e.message != "session performance" && e.message != "voice attempt terminal checkpoint") return;
          std::lock_guard lock(m_);
          events_.push_back(e);
        })) {}
  // Searches from the newest report back and skips those without the field. The value may thus
  // come from an older report than the last one; nullopt means no captured report has it.
  std::optional<std::string> last(std::string_view field) const {
    std::lock_guard lock(m_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (const auto* v = it->field(field)) return v->to_string();
    return std::nullopt;
  }

 private:
  mutable std::mutex m_;
  std::vector<log::Event> events_;
  // Declared last so that it is built after the mutex and the list and destroyed before them; no
  // event can reach members that are not there.
  log::Subscription subscription_;
};

class HistoryRetryTest : public auth::test_support::SessionTest {
 protected:
  HistoryRetryTest() {
    env.set("PARLINO_TEST_DATA_ROOT", root.path().string());
    history::external::install(parlino::test::fake_history_services());
    // Failure messages are stored in the interface language; other suites of the process change it.
    (void)locale::initialize(*locale::UiLanguagePreference::parse("en-US"));
    // The handler holds m for the whole request, including the call to on_cleanup. An on_cleanup
    // function must therefore not lock m itself, since std::mutex is not recursive.
    server.set_handler([this](const parlino::test::RecordedRequest& r) {
      std::lock_guard lock(m);
      if (r.target == "/v1/smart-cleanup") {
        const auto body = json::parse(r.body);
        // The body is stored before on_cleanup can take over, so requests that a test answers with
        // a failure are counted too.
        cleanup_bodies.push_back(body);
        if (on_cleanup) return on_cleanup(r);
        // A translation echoes its mode and language.
        json answer{{"text", body.contains("target_language") ? "Bonjour." : "Hello there."}};
        // The mode is echoed whenever the request names one and the language only for a
        // translation, so the answer matches what was asked. A request with target_language "fr"
        // gets "Bonjour." together with "fr".
        if (body.contains("output_mode")) answer["output_mode"] = body["output_mode"];
        if (body.contains("target_language")) answer["target_language"] = body["target_language"];
        return parlino::test::Reply::json(200, answer.dump());
      }
      if (r.target == "/v1/voice/capabilities") return parlino::test::Reply::json(200, std::string(kCapabilities));
      // An unexpected path gets 404, so a request the tests do not plan for cannot pass as a
      // success.
      return parlino::test::Reply::json(404, "{}");
    });
    open();
    sign_in();
    session->set_session_verified(true);
    store.emplace(history::HistoryStore::open("parlino").value());
    shell::ShellConfig config;
    shell::WindowOptions main;
    main.label = "main";
    main.url = "/index.html";
    config.windows.push_back(main);
    headless = std::make_unique<shell::HeadlessShell>(std::move(config), shell::Handlers{});
    EXPECT_TRUE(headless->start());
    leases = std::make_shared<asr::lease::LeaseManager>(asr::lease::LeaseManager::create(*session, manager));
    // The provider and the statistics fake write to one journal. Tests tell their lines apart by
    // prefix: "asr.start" for a started recognition, "stats.complete" for a counted dictation.
    speech = std::make_shared<parlino::test::FakeAsrProvider>(journal, *leases);
    config::AppConfig app_config;
    app_config.smart_cleanup.timeout_ms = 5000;
    // make_provider returns the same shared fake on each call, so the test can reach the sessions
    // that the service opens through speech.
    service = std::make_shared<HistoryRetryService>(HistoryRetryServices{
        .config = app_config,
        .store = *store,
        .session = *session,
        .auth = manager,
        .leases = leases,
        .statistics = std::make_shared<parlino::test::FakeFinishStore>(journal),
        .app = headless->app(),
        .make_provider = [p = speech] { return p; },
    });
    // Read after sign-in, because entry() writes it into recording_owners as the account that owns
    // the recording.
    identity = session->statistics_cached_identity().value().identity;
  }
  // The history services are installed for the whole process, so they are replaced by an empty set
  // before the next test installs its own.
  ~HistoryRetryTest() override { history::external::install({}); }

  // A voice entry of the signed-in account; its id.
  // Entries with audio are recording kRecording; the others get a recording id of their own.
  std::int64_t entry(std::string status, std::string raw, std::optional<std::vector<std::int16_t>> samples = {},
                     std::string mode = "smart_cleanup", std::string stage = "", std::string retry_raw = "") {
    // This text goes into the INSERT without quotes around it, so it must be either the bare word
    // NULL or a path that already has its quotes.
    std::string audio = "NULL";
    const std::string recording = samples ? std::string(kRecording) : Uuid::new_v4().to_string();
    if (samples) {
      auto written = history::wav::write_atomic(store->recordings_dir(), kRecording, *samples);
      EXPECT_TRUE(written) << written.error().report();
      audio = fmt::format("'{}'", written->path.string());
    }
    exec(fmt::format("INSERT INTO history (created_at, raw_text, clean_text, retry_raw_text, target_app, "
                     "delivery_method, session_id, status, duration_ms, audio_path, processing_stage) VALUES "
                     "('2026-01-01T00:00:00Z', '{}', '', '{}', 'Notes', 'clipboard', '{}', '{}', 5, {}, '{}'); "
                     "INSERT INTO recording_owners (session_id, account, output_mode) VALUES ('{}', '{}', '{}')",
                     raw, retry_raw, recording, status, audio, stage, recording, identity, mode));
    // Ids grow with each insert, so the largest one is the row just written.
    return query_int("SELECT max(id) FROM history");
  }

  // Returns void because ASSERT_TRUE needs that. A failed statement ends this helper and marks the
  // test failed, but the calling test goes on.
  void exec(std::string_view sql) {
    auto connection = store->connect().value();
    auto done = connection.execute(sql);
    ASSERT_TRUE(done) << done.error().report();
  }
  std::int64_t query_int(std::string_view sql) {
    auto connection = store->connect().value();
    auto q = connection.prepare(sql).value();
    EXPECT_TRUE(q.step().value());
    return q.int64(0).value();
  }
  std::string query_text(std::string_view sql) {
    auto connection = store->connect().value();
    auto q = connection.prepare(sql).value();
    EXPECT_TRUE(q.step().value());
    return q.optional_text(0).value().value_or("<null>");
  }
  // The name is pasted in as a column name, since SQL cannot bind one as a parameter.
  std::string column(std::int64_t id, std::string_view name) {
    return query_text(fmt::format("SELECT {} FROM history WHERE id={}", name, id));
  }
  // Counts from the start of the shell, not from the last call. A test that looks at a later
  // operation keeps the earlier number and compares, as the account switch test does.
  std::size_t history_changes() const {
    std::size_t n = 0;
    for (const auto& e : headless->events())
      if (e.event == history::kHistoryChangedEvent) ++n;
    return n;
  }
  std::vector<std::string> counted() const { return journal->with_prefix("stats.complete"); }

  // Waits on paused time until `done` holds; false after 10 simulated seconds.
  static rt::Task<bool> until(std::function<bool()> done) {
    // 10000 rounds of 1 ms make the 10 seconds. The sleep gives the operation under test a chance
    // to run between two checks and moves the paused clock forward.
    for (int i = 0; i < 10000; ++i) {
      if (done()) co_return true;
      co_await rt::sleep(1ms);
    }
    // A last look after the final sleep, so a condition that became true in that millisecond still
    // counts.
    co_return done();
  }
  // Null until the provider has opened a session for kRecording, which is what the tests wait for
  // with until(). The lock is needed because the provider fills the map while the test reads it.
  std::shared_ptr<audio::EventReceiver> audio_of_session() {
    std::lock_guard lock(speech->m);
    auto it = speech->audio.find(std::string(kRecording));
    return it == speech->audio.end() ? nullptr : it->second;
  }

  parlino::test::TempDir root;
  parlino::test::ScopedEnv env;
  // Guards on_cleanup and cleanup_bodies, which the server's handler and the test both use.
  std::mutex m;
  // Empty means the standard answer; a test sets it under m to return a failure or to act in the
  // middle of a cleanup.
  std::function<parlino::test::Reply(const parlino::test::RecordedRequest&)> on_cleanup;
  std::vector<json> cleanup_bodies;
  std::optional<history::HistoryStore> store;
  std::unique_ptr<shell::HeadlessShell> headless;
  std::shared_ptr<parlino::test::Journal> journal = std::make_shared<parlino::test::Journal>();
  std::shared_ptr<asr::lease::LeaseManager> leases;
  std::shared_ptr<parlino::test::FakeAsrProvider> speech;
  std::shared_ptr<HistoryRetryService> service;
  std::string identity;
};

// Turns a result into one comparable string: "ok", the id of the localized message, or the plain
// error text if there is none. Comparing ids keeps the checks independent of the wording.
std::string message_id(const Result<json>& r) {
  if (r) return "ok";
  const auto* m = r.error().find<locale::LocalizedMessage>();
  return m ? m->id() : r.error().message();
}

TEST_F(HistoryRetryTest, RequestsAreCheckedBeforeAnythingRuns) {
  // One entry for each state the checks tell apart: failed without audio, completed, failed while
  // translating, and still processing.
  const auto failed = entry("error", "hello there");
  const auto done = entry("completed", "hello there");
  const auto translate_failed = entry("error", "hello there", std::nullopt, "smart_cleanup", "translate");
  const auto busy_entry = entry("processing", "hello there");
  struct Case {
    std::string name;
    std::function<rt::Task<Result<json>>()> call;
    std::string message;
  };
  // The first case is wrong in two ways, id 0 and the action "bogus", and expects the record
  // message: the id is checked before the action. The calls are wrapped in functions so that none
  // starts before its turn in the loop.
  const std::vector<Case> cases{
      {"id 0", [&] { return service->reprocess(0, "bogus"); }, "native.app.invalid_history_record"},
      {"action", [&] { return service->reprocess(failed, "polish"); }, "native.app.unsupported_history_action"},
      {"translate mode", [&] { return service->translate(failed, "smart_cleanup", "de"); },
       "native.app.choose_a_translation_mode"},
      {"translate language", [&] { return service->translate(failed, "raw_translate", "xx-nope"); },
       "native.output_mode.choose_a_translation_language_first"},
      {"processing", [&] { return service->reprocess(busy_entry, "clean"); }, "native.app.this_record_is_processing"},
      {"not failed", [&] { return service->reprocess(done, "retry"); }, "outputRules.historyRetryUnavailable"},
      {"failed translation", [&] { return service->reprocess(translate_failed, "retry"); },
       "outputRules.chooseHistoryTranslationLanguage"},
      {"no recording", [&] { return service->reprocess(failed, "recognize"); },
       "native.app.this_record_has_no_available_recording"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_id(run(c.call())), c.message) << c.name;

  // A second operation while one holds the gate.
  auto held = service->gate().try_acquire();
  ASSERT_TRUE(held);
  EXPECT_EQ(message_id(run(service->reprocess(failed, "clean"))), kHistoryBusyId);
  EXPECT_EQ(message_id(run(service->translate(failed, "raw_translate", "de"))), kHistoryBusyId);
  held.reset();

  // None of the refusals may leave a trace: no cleanup request, no change event, and the failed
  // entry keeps its status.
  EXPECT_TRUE(cleanup_bodies.empty());
  EXPECT_EQ(history_changes(), 0u);
  EXPECT_EQ(column(failed, "status"), "error");
}

TEST_F(HistoryRetryTest, ACleanAddsASelectedVersionAndCountsOnceATranslateDoesNotCount) {
  const auto id = entry("completed", "hello there");
  // The fixture has its own member named store, the history database, which hides the base class's
  // credential store. The qualified name reaches the latter.
  auto& credentials = *auth::test_support::SessionTest::store;
  const auto reads = credentials.calls(platform::sim::SimSecretStore::Operation::Read);
  auto cleaned = run(service->reprocess(id, "clean"));
  ASSERT_TRUE(cleaned) << cleaned.error().report();
  // The saved session is looked up in the store at most once for the whole operation.
  EXPECT_LE(credentials.calls(platform::sim::SimSecretStore::Operation::Read) - reads, 1u);
  EXPECT_EQ((*cleaned)["status"], "completed");
  EXPECT_EQ((*cleaned)["clean_text"], "Hello there.");
  EXPECT_TRUE((*cleaned)["selected_version_id"].is_string());
  // The journal line holds the entry's session id and the units of the cleaned text, not of the
  // raw text.
  EXPECT_EQ(counted(), std::vector<std::string>{fmt::format("stats.complete voice {} {}", column(id, "session_id"),
                                                            history::dictated_text_units("Hello there."))});
  EXPECT_EQ(history_changes(), 2u);  // started, completed
  ASSERT_EQ(cleanup_bodies.size(), 1u);
  EXPECT_EQ(cleanup_bodies[0]["text"], "hello there");

  auto translated = run(service->translate(id, "raw_translate", "fr"));
  ASSERT_TRUE(translated) << translated.error().report();
  EXPECT_EQ((*translated)["clean_text"], "Bonjour.");
  // Still the one line from the cleaning: the translation added a version but no statistics.
  EXPECT_EQ(counted().size(), 1u);
  EXPECT_EQ(query_int(fmt::format("SELECT count(*) FROM history_output_versions WHERE history_id={}", id)), 2);
}

TEST_F(HistoryRetryTest, AFailedTranslateKeepsTheTranslationMessageWithTheFailuresCode) {
  const auto id = entry("completed", "hello there");
  {
    std::lock_guard lock(m);
    // A 429 answer is the failure that the entry later stores as "service_busy".
    on_cleanup = [](const parlino::test::RecordedRequest&) { return parlino::test::Reply::json(429, R"({"detail":"slow down"})"); };
  }
  auto translated = run(service->translate(id, "cleanup_translate", "de"));
  // The caller sees the general translation message, while the row keeps the specific code and the
  // stage. The stored error_message is the English text of that same message.
  EXPECT_EQ(message_id(translated), "native.app.translation_did_not_finish_your_previous_results_are_kept");
  EXPECT_EQ(column(id, "status"), "error");
  EXPECT_EQ(column(id, "error_code"), "service_busy");
  EXPECT_EQ(column(id, "processing_stage"), "translate");
  EXPECT_EQ(column(id, "error_message"), "Translation did not finish. Your previous results are kept; try again later.");
  EXPECT_EQ(history_changes(), 2u);  // started, failed
}

TEST_F(HistoryRetryTest, AnAccountSwitchStopsTheOperation) {
  // During the cleanup: the entry is marked with the account-changed failure.
  const auto id = entry("completed", "hello there");
  {
    std::lock_guard lock(m);
    on_cleanup = [this](const parlino::test::RecordedRequest&) {
      // The other account is installed while the cleanup request is still open. The answer that
      // follows is a valid one, so the operation can fail only because the account changed.
      auto other = runtime->block_on(session->install_tokens(pair("access-b", 1h, "refresh-b"), "device-0001",
                                                             std::string(64, 'b')));
      EXPECT_TRUE(other) << other.error().report();
      return parlino::test::Reply::json(200, R"({"text":"Hello there."})");
    };
  }
  auto cleaned = run(service->reprocess(id, "clean"));
  EXPECT_EQ(message_id(cleaned), "native.app.the_account_has_changed_and_this_operation_stopped_switch");
  EXPECT_EQ(column(id, "status"), "error");
  EXPECT_EQ(column(id, "error_code"), "account_changed");
  // The cleaned text did arrive, but it must not count as a dictation for either account.
  EXPECT_TRUE(counted().empty());

  // Before the operation starts: nothing on the entry changes and no event is sent.
  const auto events = history_changes();
  // Puts the row back to completed, so that a status change by the refused operation below would
  // show.
  exec(fmt::format("UPDATE history SET status='completed', error_code='' WHERE id={}", id));
  // The request is built by hand and goes straight to run_operation, which lets the test pass an
  // account revision that is two behind the current one.
  HistoryOperationRequest stale{id, "clean", {output_mode::OutputMode::SmartCleanup, std::nullopt, std::nullopt},
                                std::nullopt, "hello there", json{{"session_id", column(id, "session_id")}},
                                session->account_revision() - 2};
  auto refused = run(service->run_operation(stale));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().find<failure::VoiceFailure>());
  // A stale revision is reported as a sign-in failure here, unlike the account-changed message of
  // a switch in mid-operation.
  EXPECT_EQ(*refused.error().find<failure::VoiceFailure>(), failure::VoiceFailure::SignInRequired);
  EXPECT_EQ(column(id, "status"), "completed");
  EXPECT_EQ(history_changes(), events);
}

TEST_F(HistoryRetryTest, RetryResolvesToTheStoredOperationOrTheEntry) {
  // A failed entry without audio and without a stored operation: a cleaning of retry_raw_text
  // when raw_text is blank.
  const auto blank_raw = entry("error", "   ", std::nullopt, "smart_cleanup", "", "kept words");
  auto retried = run(service->reprocess(blank_raw, "retry"));
  ASSERT_TRUE(retried) << retried.error().report();
  ASSERT_EQ(cleanup_bodies.size(), 1u);
  EXPECT_EQ(cleanup_bodies.back()["text"], "kept words");

  // A failed entry with audio and without a stored operation: a recognition in the entry's own mode.
  const auto with_audio = entry("error", "", std::vector<std::int16_t>(16000, 900), "raw");
  auto recognized = run(service->reprocess(with_audio, "retry"));
  EXPECT_FALSE(recognized);  // nobody acknowledges the replay here
  // The recognition fails, but a started session shows that the retry chose to recognize and not
  // to clean.
  EXPECT_EQ(journal->with_prefix("asr.start").size(), 1u);
  EXPECT_EQ(column(with_audio, "processing_stage"), "recognize");

  // A failed entry with a stored operation: the stored kind, selection and source text.
  const auto stored = entry("completed", "original text");
  // The operation is begun and then failed through the store itself, so the row holds what a real
  // failed translation leaves. Its source text differs from raw_text, and the request body below
  // shows which of the two was sent.
  auto begun = store->begin_history_operation_snapshot(
      stored, "translate", output_mode::OutputSelection::create(output_mode::OutputMode::RawTranslate, "fr").value(),
      std::nullopt, "stored source");
  ASSERT_TRUE(begun);
  ASSERT_TRUE(store->fail_history_operation_for(stored, *begun, "translate", "service_busy", "busy"));
  retried = run(service->reprocess(stored, "retry"));
  ASSERT_TRUE(retried) << retried.error().report();
  EXPECT_EQ(cleanup_bodies.back()["text"], "stored source");
  // The highest rowid is the newest version, the one the retry just added; its language must come
  // from the stored selection, as the retry call names none.
  EXPECT_EQ(query_text(fmt::format("SELECT target_language FROM history_output_versions WHERE history_id={} "
                                   "ORDER BY rowid DESC LIMIT 1",
                                   stored)),
            "fr");
}

TEST_F(HistoryRetryTest, AFrozenProfileReplacesTheSelections) {
  const auto id = entry("completed", "hello there");
  productivity::FrozenProductivity frozen;
  frozen.cleanup_profile.message_style = productivity::MessageStyle::VeryCasual;
  frozen.cleanup_profile.cleanup_mode = productivity::CleanupMode::Cleanup;
  ASSERT_TRUE(frozen.validate());
  // Saved under the recording's session id and the owning account before the cleaning starts,
  // because the operation looks it up there.
  ASSERT_TRUE(store->persist_recording_productivity(column(id, "session_id"), identity, frozen));
  auto cleaned = run(service->reprocess(id, "clean"));
  ASSERT_TRUE(cleaned) << cleaned.error().report();
  ASSERT_EQ(cleanup_bodies.size(), 1u);
  EXPECT_EQ(cleanup_bodies[0]["context"]["app_name"], "Notes");
  // The frozen very casual style drops the single sentence-final full stop; the clean action's own
  // selection has no profile.
  EXPECT_EQ((*cleaned)["clean_text"], "Hello there");
}

TEST_F(HistoryRetryTest, ZerosAreSilentBeforeAnyPermit) {
  // As long as an audible recording but with all samples zero, so the content and not the length
  // decides.
  const auto id = entry("error", "", std::vector<std::int16_t>(16000, 0));
  auto recognized = run(service->reprocess(id, "recognize"));
  EXPECT_EQ(message_id(recognized), "native.voice_failure.silent_audio.message");
  // No session was started, so silence is found before the provider is used at all.
  EXPECT_TRUE(journal->with_prefix("asr.start").empty());
  EXPECT_EQ(column(id, "error_code"), "silent_audio");
}

TEST_F(HistoryRetryTest, TheReplayHandsOverOneSliceAtATime) {
  // 32000 samples divide into two full slices of 16000. 16001 leave a last slice with a single
  // sample, which must be handed over and not dropped or padded.
  for (std::size_t samples : {32000u, 16001u}) {
    std::vector<std::int16_t> pcm(samples);
    // Values from 1000 to 1499, none of them zero, so the recording does not count as silent and
    // an exchanged slice is likely to show.
    for (std::size_t i = 0; i < samples; ++i) pcm[i] = std::int16_t(1000 + i % 500);
    // Both rounds use the recording id kRecording, so the rows of the first round have to go
    // before entry() adds the next.
    exec("DELETE FROM history; DELETE FROM recording_owners;");
    {
      std::lock_guard lock(speech->m);
      // Without this, audio_of_session() would return the receiver of the previous round and the
      // wait below would end too early.
      speech->audio.clear();
    }
    const auto id = entry("error", "", pcm);
    MetricReports reports;
    // The coroutine uses the lambda's captures by reference after it is suspended. This works
    // because run() finishes the task while drive and the captured locals are still alive.
    auto drive = [&]() -> rt::Task<std::vector<std::size_t>> {
      auto operation = rt::spawn(service->reprocess(id, "recognize"));
      EXPECT_TRUE(co_await until([&] { return audio_of_session() != nullptr; }));
      auto audio = audio_of_session();
      std::vector<std::size_t> slices;
      std::vector<std::int16_t> received;
      for (;;) {
        auto event = co_await audio->recv();
        // The closed channel marks the end of the recording; up to there the loop collects the
        // slices.
        if (!event) break;
        auto* chunk = std::get_if<audio::PcmWithAck>(&*event);
        if (!chunk) continue;
        slices.push_back(chunk->samples.size());
        received.insert(received.end(), chunk->samples.begin(), chunk->samples.end());
        // Confirms that the slice is stored. The service waits for this before it hands over the
        // next one; the next test shows what happens if it stays away.
        chunk->stored->send(std::monostate{});
      }
      EXPECT_EQ(received, pcm);
      // The final text is delivered after the whole recording has been taken, as a provider would
      // do.
      speech->deliver(std::string(kRecording), asr::AsrTranscript{std::nullopt, "Recognized.", "recognized", "recognized", false, false});
      auto result = co_await operation.join();
      // Two results are nested here: the outer one says whether the spawned task ended normally,
      // the inner one whether the recognition succeeded.
      EXPECT_TRUE(result && *result) << (result && !*result ? result->error().report() : std::string());
      co_return slices;
    };
    auto& credentials = *auth::test_support::SessionTest::store;
    const auto reads = credentials.calls(platform::sim::SimSecretStore::Operation::Read);
    const auto slices = run(drive());
    EXPECT_LE(credentials.calls(platform::sim::SimSecretStore::Operation::Read) - reads, 1u);
    const std::vector<std::size_t> expected = samples == 32000 ? std::vector<std::size_t>{16000, 16000}
                                                               : std::vector<std::size_t>{16000, 1};
    EXPECT_EQ(slices, expected);
    EXPECT_EQ(column(id, "clean_text"), "Recognized.");
    EXPECT_EQ(reports.last("outcome"), "history_retry_completed");
    // Two slices in both rounds, 16000 + 16000 and 16000 + 1.
    EXPECT_EQ(reports.last("replay_chunks_locally_retained"), "2");
  }
}

TEST_F(HistoryRetryTest, AnUnacknowledgedSliceTimesOutAndKeepsThePartialText) {
  // 20000 samples need two slices, so the missing confirmation of the first holds up a second one
  // that is still to come.
  std::vector<std::int16_t> pcm(20000, 3000);
  const auto id = entry("error", "", pcm);
  MetricReports reports;
  auto drive = [&]() -> rt::Task<void> {
    const auto started = rt::Clock::now();
    auto operation = rt::spawn(service->reprocess(id, "recognize"));
    EXPECT_TRUE(co_await until([&] { return audio_of_session() != nullptr; }));
    // The variable keeps the slice, and with it the sender for the confirmation, alive until the
    // end. If it were dropped, the service could see a closed channel instead of a timeout.
    auto first = co_await audio_of_session()->recv();  // held, never acknowledged
    // Text that arrives during the wait must survive the failure: the last check finds it in
    // retry_raw_text, where a later retry can pick it up.
    speech->deliver(std::string(kRecording), asr::AsrTranscript{std::nullopt, "", "partial words", "partial words", false, false});
    auto result = co_await operation.join();
    EXPECT_TRUE(result && !*result);
    // The 15 seconds pass on the paused clock, so the test itself does not take that long.
    EXPECT_GE(rt::Clock::now() - started, 15s);
  };
  run(drive());
  // The report names the confirmation of a slice as the place of the failure, which tells this
  // timeout from one while waiting for the final text.
  EXPECT_EQ(reports.last("error_site"), "history_source_retain_ack");
  EXPECT_EQ(reports.last("outcome"), "history_retry_upload_failed");
  EXPECT_EQ(column(id, "status"), "error");
  EXPECT_EQ(column(id, "error_code"), "timeout");
  EXPECT_EQ(column(id, "retry_raw_text"), "partial words");
}

TEST_F(HistoryRetryTest, TenSecondsOfAudioWaitAtLeast170Seconds) {
  // 160000 samples at 16 kHz are the 10 seconds of the test's name.
  std::vector<std::int16_t> pcm(160000, 3000);
  const auto id = entry("error", "", pcm);
  auto drive = [&]() -> rt::Task<rt::Clock::duration> {
    auto operation = rt::spawn(service->reprocess(id, "recognize"));
    EXPECT_TRUE(co_await until([&] { return audio_of_session() != nullptr; }));
    auto audio = audio_of_session();
    for (;;) {
      auto event = co_await audio->recv();
      if (!event) break;
      // Each slice is confirmed, so the upload completes and what remains is the wait for a final
      // text that the test never delivers.
      if (auto* chunk = std::get_if<audio::PcmWithAck>(&*event)) chunk->stored->send(std::monostate{});
    }
    // Measured from the end of the audio, so the time spent on the upload does not count towards
    // the 170 seconds.
    const auto handed_over = rt::Clock::now();
    auto result = co_await operation.join();
    EXPECT_TRUE(result && !*result);
    co_return rt::Clock::now() - handed_over;
  };
  EXPECT_GE(run(drive()), 170s);
  EXPECT_EQ(column(id, "status"), "error");
}

}  // namespace
}  // namespace parlino::history_retry
