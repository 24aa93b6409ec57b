// A recognition of a stored recording through the real speech provider against the speech stand-in
// on loopback (which relays the account service that issues the permit): the task hears exactly the
// WAV's samples and its final becomes the entry's new selected version.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "history_retry/service.h"
#include "auth/session_fixture.h"
#include "core/time.h"
#include "core/uuid.h"
#include "history/external.h"
#include "history/wav.h"
#include "shell/headless/headless_shell.h"
#include "support/history_fixture.h"
#include "support/scoped_env.h"
#include "support/speech/speech_standin.h"
#include "support/temp_dir.h"

namespace parlino::history_retry {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Ties the pieces of the stored entry together: it names the WAV file and is the session id of
// both the history row and the owner row. The last test lines check that the recognition runs
// under a different task id.
constexpr std::string_view kReplayedRecording = "44444444-4444-4444-8444-444444444444";

class HistoryReplayTest : public auth::test_support::SessionTest {
 protected:
  HistoryReplayTest() : SessionTest(rt::Options{.worker_threads = 2}) {
    env.set("PARLINO_TEST_DATA_ROOT", root.path().string());
    history::external::install(parlino::test::fake_history_services());
    // The handler is in place before open() and sign_in(), so requests made while signing in
    // already get an answer. Anything other than a permit request gets an empty JSON object with
    // status 200.
    server.set_handler([this](const parlino::test::RecordedRequest& r) {
      if (r.method == "POST" && r.target == "/v1/voice/permits") return parlino::test::Reply::json(200, permit(r).dump());
      return parlino::test::Reply::json(200, "{}");
    });
    open({}, service.base_url());
    sign_in();
    session->set_session_verified(true);
    store.emplace(history::HistoryStore::open("parlino").value());
    headless = std::make_unique<shell::HeadlessShell>(shell::ShellConfig{}, shell::Handlers{});
    EXPECT_TRUE(headless->start());
    // The lease manager reads wall_now(), the same clock that permit() uses for its expiry times,
    // so a permit's 60 s and 120 s limits are measured on one time line.
    leases = std::make_shared<asr::lease::LeaseManager>(asr::lease::LeaseManager::create(
        *session, manager, asr::lease::LeaseOptions{.wall_clock = [this] { return wall_now(); }}));
    config::AppConfig config;
    config.asr.language_hints = {"en"};
    config.asr.lease_wait_timeout_ms = 8000;
    config.smart_cleanup.timeout_ms = 5000;
    // No make_provider is given here, which leaves the service to use its own speech provider
    // instead of a fake.
    retry = std::make_shared<HistoryRetryService>(HistoryRetryServices{.config = config,
                                                                       .store = *store,
                                                                       .session = *session,
                                                                       .auth = manager,
                                                                       .leases = leases,
                                                                       .statistics = nullptr,
                                                                       .app = headless->app()});
  }
  // The order matters: the service is released while the runtime still exists, then the runtime
  // stops. The server belongs to the base class and outlives this object, so its handler, which
  // captured this, is replaced by one without captures.
  ~HistoryReplayTest() override {
    retry.reset();
    runtime->shutdown();
    server.set_handler([](const parlino::test::RecordedRequest&) { return parlino::test::Reply::json(200, "{}"); });
    history::external::install({});
  }

  // A permit for the asked task whose endpoint is the stand-in's.
  json permit(const parlino::test::RecordedRequest& r) const {
    // One fresh id goes into both the permit and its endpoint, so the two agree. The task id is
    // copied from the request body.
    const std::string session_id = Uuid::new_v4().to_string();
    return json{{"protocol", "parlino.voice.v1"},
                {"session_id", session_id},
                {"task_id", json::parse(r.body).at("task_id")},
                {"endpoint", service.endpoint(session_id)},
                {"credential", std::string(32, 'c')},
                {"expires_at", format_rfc3339(wall_now() + 60s)},
                {"active_not_after", format_rfc3339(wall_now() + 120s)},
                {"lifetime", {{"start_remaining_ms", 60000}, {"active_remaining_ms", 120000}}},
                {"max_session_seconds", 300},
                {"recovery",
                 {{"minimum_seconds", 5}, {"duration_multiplier", 1}, {"overhead_seconds", 2}, {"cleanup_timeout_seconds", 1.5}}}};
  }

  std::string query_text(std::string_view sql) {
    auto connection = store->connect().value();
    auto q = connection.prepare(sql).value();
    EXPECT_TRUE(q.step().value());
    // SQL NULL becomes "<null>", which keeps it distinct from a stored empty string.
    return q.optional_text(0).value().value_or("<null>");
  }

  parlino::test::TempDir root;
  parlino::test::ScopedEnv env;
  parlino::test::SpeechStandIn service{{.tls = std::nullopt, .http_port = server.port()}};
  std::optional<history::HistoryStore> store;
  std::unique_ptr<shell::HeadlessShell> headless;
  std::shared_ptr<asr::lease::LeaseManager> leases;
  // Declared last and so destroyed first, ahead of the leases, shell and store it was built from.
  std::shared_ptr<HistoryRetryService> retry;
};

TEST_F(HistoryReplayTest, TheNewTaskHearsExactlyTheRecordingsSamples) {
  std::vector<std::int16_t> pcm(40000);
  // The values run from -10000 to 9999 and do not repeat within 20000 samples: index 0 gives
  // -10000, index 1 gives -9963. A dropped or shifted sample would therefore break the comparison
  // at the end.
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = std::int16_t((i * 37) % 20000 - 10000);
  auto written = history::wav::write_atomic(store->recordings_dir(), kReplayedRecording, pcm);
  ASSERT_TRUE(written) << written.error().report();
  const auto identity = session->statistics_cached_identity().value().identity;
  auto connection = store->connect().value();
  // The owner row carries the signed-in identity, linking the recording to this account. 40000
  // samples at 16 kHz last 2.5 s, hence the duration of 2500. As the first row of a fresh
  // database, the entry gets id 1, which the call below uses.
  ASSERT_TRUE(connection.execute(fmt::format(
      "INSERT INTO history (created_at, raw_text, clean_text, target_app, delivery_method, session_id, status, "
      "duration_ms, audio_path) VALUES ('2026-01-01T00:00:00Z', '', '', 'Notes', 'clipboard', '{0}', 'error', 2500, "
      "'{1}'); INSERT INTO recording_owners (session_id, account, output_mode) VALUES ('{0}', '{2}', 'raw')",
      kReplayedRecording, written->path.string(), identity)));

  auto detail = run(retry->reprocess(1, "recognize"));
  ASSERT_TRUE(detail) << detail.error().report();
  EXPECT_EQ((*detail)["status"], "completed");
  EXPECT_EQ((*detail)["clean_text"], "hello world");
  const std::string task = query_text("SELECT task_id FROM history_output_versions WHERE history_id=1");
  EXPECT_NE(task, kReplayedRecording);
  EXPECT_EQ(service.audio(task), pcm);
}

}  // namespace
}  // namespace parlino::history_retry
