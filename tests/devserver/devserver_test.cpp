/*
 * Runs the development service as a real child process and talks to it through the client's own
 * session, lease, speech and cleanup code. A test starts the server, signs in against the address
 * from its banner, does its work, then stops it with a signal and searches the complete output for
 * the requests it served. The order matters: the address is known only after the start, leases
 * need a signed-in session, and the log is complete only after the stop.
 */
#include "devserver_process.h"

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "asr/lease/lease_manager.h"
#include "asr/parlino/provider.h"
#include "audio/capture.h"
#include "auth/session_binding.h"
#include "net/backend_error.h"
#include "auth/session_manager.h"
#include "auth/token_response.h"
#include "core/time.h"
#include "platform/root_store.h"
#include "platform/sim/root_store.h"
#include "platform/sim/secret_store.h"
#include "smart_cleanup/account_client.h"
#include "support/process.h"
#include "support/recording_session_metrics.h"
#include "support/runtime_fixture.h"
#include "support/spoken_audio.h"
#include "support/temp_dir.h"

namespace parlino::devserver {
namespace {

using namespace std::chrono_literals;
using test_support::DevServerProcess;

// The same three values go to the server as flags and into the client's tokens in sign_in; if they
// differed, the refresh would not match the development account.
constexpr std::string_view kEmail = "tester@parlino.test";
constexpr std::string_view kRefreshToken = "tester-refresh-token-0001";
constexpr std::string_view kDeviceId = "tester-device-0001";

// Port 0 lets the system pick a free port, so runs side by side do not collide. The real port is
// read from the banner.
std::vector<std::string> account_flags() {
  return {"--port", "0", "--email", std::string(kEmail), "--refresh-token", std::string(kRefreshToken), "--device-id",
          std::string(kDeviceId)};
}

// Yields a repeatable sawtooth from -2000 to 1999, well inside 16 bits: sample 0 is -2000, and
// sample 109 is 4033 % 4000 - 2000 = -1967.
std::vector<std::int16_t> tone(std::size_t samples) {
  std::vector<std::int16_t> out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<std::int16_t>((i * 37) % 4000 - 2000);
  return out;
}

// A client signed in to the service through the session's own installation path, with an access
// token the service never issued (so the first request refreshes), and its speech provider.
class DictationTest : public test::RuntimeTest {
 protected:
  // The runtime is shut down here, before the members are destroyed, so that no task still running
  // can reach a session or lease manager that is gone. The root store is global to the process and
  // is cleared so that a TLS test leaves nothing to the next one.
  ~DictationTest() override {
    runtime_.shutdown();
    platform::install_root_store(nullptr);
  }

  // The ASSERTs in here end only this function and not the test. leases_ is set last, so callers
  // check it to learn whether everything before it worked.
  void sign_in(const DevServerProcess& server, const std::optional<std::filesystem::path>& ca = std::nullopt) {
    auth::ClientSettings settings;
    // The certificate file is read here, so the server must already have been started with its
    // path.
    if (ca) {
      std::ifstream in(*ca);
      const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      platform::install_root_store(std::make_shared<platform::sim::FixedRootStore>(pem));
      settings.extra_root_certificates.push_back(*ca);
    }
    session_.emplace(auth::SessionManager::create_with_service(
        "parlino.devserver-test", auth::SessionOptions{.store = std::make_shared<platform::sim::SimSecretStore>()}));
    auto manager = session_->connect(server.base_url(), settings);
    ASSERT_TRUE(manager) << manager.error().report();
    manager_ = *manager;
    // The access token claims another hour of life, so it does not look expired to the client; it
    // is the service that does not know it.
    auth::TokenResponse tokens{"never-issued", wall_now() + 1h, std::string(kRefreshToken), wall_now() + 24h};
    auto installed = run(session_->install_tokens(tokens, std::string(kDeviceId), auth::account_key_for_email(kEmail)));
    ASSERT_TRUE(installed) << installed.error().report();
    leases_.emplace(asr::lease::LeaseManager::create(*session_, manager_));
  }

  struct Dictation {
    std::string text;                   // the final's, or the failure
    std::vector<std::string> snapshots;  // the transcripts shown on the way, in order
  };

  // One dictation of `pcm` to its final.
  Dictation dictate(const std::vector<std::int16_t>& pcm,
                    output_mode::OutputMode mode = output_mode::OutputMode::Raw) {
    // Failures come back as the dictation's text, so a comparison that fails prints the reason in
    // place of the expected words.
    config::AsrConfig config;
    config.lease_wait_timeout_ms = 8000;
    config.language_hints = {"en"};
    auto provider = std::make_shared<asr::parlino::ParlinoAsrProvider>(config, *leases_);
    auto prepared = leases_->prepare_session(manager_->account_revision());
    if (!prepared) return {"prepare failed: " + prepared.error().report(), {}};
    auto [audio_tx, audio_rx] = rt::channel<audio::AudioEvent>();
    auto [events_tx, events_rx] = rt::channel<asr::parlino::SessionAsrEvent>();
    output_mode::OutputSelection selection;
    selection.mode = mode;
    auto handle = provider->start_session_with_cleanup_context(asr::SessionStartRequest{
        .start = std::move(*prepared),
        .recording_id = "rec-1",
        .audio_events = std::move(audio_rx),
        .events = events_tx,
        .metrics = diagnostics::SharedSessionMetrics(std::make_shared<test::RecordingSessionMetrics>()),
        .selection = selection,
        .purpose = "dictation",
        .application = std::nullopt,
        .account_revision = manager_->account_revision()});
    // The lambda is kept in a variable because a coroutine reaches its captures through the lambda
    // object, which must live until run() has finished. Called as a temporary, it would leave them
    // dangling.
    auto body = [&]() -> rt::Task<std::string> {
      // Sends pieces of 1600 samples, the last one shorter if need be: 16000 samples make ten
      // pieces, 8000 make five.
      for (std::size_t at = 0; at < pcm.size(); at += 1600)
        audio_tx.send(audio::Pcm{audio::Samples(pcm.begin() + at, pcm.begin() + std::min(at + 1600, pcm.size()))});
      { auto ended = std::move(audio_tx); }
      // The sender was destroyed just above by being moved into a scope that ends at once, which
      // closes the audio channel. Only then is the recording sealed and finished, so finish() has
      // a definite end of audio to work towards.
      handle->feedback().seal_at(rt::Clock::now());
      auto completion = co_await asr::AsrSessionHandle::finish(std::move(*handle), 0s);
      if (!completion.from_final) co_return "failed without a final: " + completion.message.value_or("");
      if (completion.receipt) {
        // The id is copied out first because confirm_saved consumes the receipt.
        const std::string id = completion.receipt->result_id().to_string();
        EXPECT_TRUE(std::move(*completion.receipt).confirm_saved(id));
      }
      co_return completion.text;
    };
    Dictation done{run(body()), {}};
    // The session is over by now, so its events are already queued. events_tx is still held here
    // and keeps the channel open, hence try_recv, which stops at an empty queue instead of waiting
    // for a close.
    while (auto e = events_rx.try_recv())
      if (auto* snapshot = std::get_if<asr::parlino::event::Snapshot>(&e->event)) done.snapshots.push_back(snapshot->text);
    return done;
  }

  // leases_ is built from the other two and declared last, so it is destroyed first.
  std::optional<auth::SessionManager> session_;
  std::shared_ptr<auth::AuthManager> manager_;
  std::optional<asr::lease::LeaseManager> leases_;
};

TEST(DevServerTest, RefusesToListenBeyondLoopback) {
  // Besides addresses that outsiders could reach, the list has a host name and a loopback address
  // with a port attached. Both are refused too: the option takes a bare numeric address.
  for (std::string address : {"0.0.0.0", "::", "192.0.2.10", "localhost", "127.0.0.1:80"}) {
    auto result = testing::run_process(test_support::devserver_executable(), {"--listen", address, "--port", "0"});
    EXPECT_EQ(result.exit_status, 2) << address;
    EXPECT_NE(result.standard_error.find("not a loopback address"), std::string::npos) << address << result.standard_error;
  }
}

TEST(DevServerTest, StopsCleanlyOnSignals) {
  for (int signal : {SIGINT, SIGTERM}) {
    std::string why;
    auto server = DevServerProcess::start(account_flags(), why);
    ASSERT_TRUE(server) << why;
    EXPECT_NE(server->output().find("development account: email tester@parlino.test, refresh token "
                                    "tester-refresh-token-0001, device id tester-device-0001"),
              std::string::npos)
        << server->output();
    // DevServerProcess::stop gives -1 for a process killed by a signal, so 0 proves that the
    // service caught it and left by itself.
    EXPECT_EQ(server->stop(signal), 0) << signal << server->output();
    EXPECT_NE(server->output().find(signal == SIGINT ? "stopping on SIGINT" : "stopping on SIGTERM"), std::string::npos);
  }
}

// The parameter chooses the transport: true runs the same dictations over TLS.
class ScriptedDictationTest : public DictationTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ScriptedDictationTest, PermitAndSpeechSessionGiveTheScriptedFinal) {
  const bool tls = GetParam();
  test::TempDir dir;
  auto args = account_flags();
  // Two transcripts for two dictations, so each call below must use up exactly one.
  args.insert(args.end(), {"--scripted", "--transcript", "the first text", "--transcript", "the second text"});
  if (tls) args.insert(args.end(), {"--tls", (dir / "ca.pem").string()});
  std::string why;
  auto server = DevServerProcess::start(args, why);
  ASSERT_TRUE(server) << why;
  EXPECT_TRUE(server->base_url().starts_with(tls ? "https://127.0.0.1:" : "http://127.0.0.1:")) << server->base_url();
  sign_in(*server, tls ? std::optional(dir / "ca.pem") : std::nullopt);
  ASSERT_TRUE(leases_);
  // Tasks take the transcripts in turn.
  const auto first = dictate(tone(16000));
  EXPECT_EQ(first.text, "the first text");
  // A scripted session shows its text once, as the final, so there is a single snapshot.
  EXPECT_EQ(first.snapshots, std::vector<std::string>{"the first text"});  // no interim text
  // In the cleanup mode the final carries the development account's cleanup of the transcript.
  EXPECT_EQ(dictate(tone(8000), output_mode::OutputMode::SmartCleanup).text, "The second text.");
  EXPECT_EQ(server->stop(SIGTERM), 0);
  // stop() has read the output to its end, so lines printed during shutdown are in the log as
  // well.
  const std::string& log = server->output();
  for (std::string_view line : {"POST /v1/auth/refresh 200", "POST /v1/voice/permits 200", "/stream 101"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // Each final's line names the samples it heard and the text it sent.
  const auto final_line = [&](std::string_view samples, std::string_view text) {
    // The sample count may occur on several lines, so each hit is followed to the end of its line,
    // and only a line that also ends in the expected text counts.
    for (std::size_t at = log.find(samples); at != std::string::npos; at = log.find(samples, at + 1)) {
      const std::size_t end = log.find('\n', at);
      if (std::string_view(log).substr(at, end - at).ends_with(text)) return true;
    }
    return false;
  };
  EXPECT_TRUE(final_line("(16000 samples", ": \"the first text\"")) << log;
  EXPECT_TRUE(final_line("(8000 samples", ": \"The second text.\"")) << log;
}

INSTANTIATE_TEST_SUITE_P(WsAndWss, ScriptedDictationTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST_F(DictationTest, CleansTheTranscriptAndRefusesToTranslate) {
  std::string why;
  auto server = DevServerProcess::start(account_flags(), why);
  ASSERT_TRUE(server) << why;
  sign_in(*server);
  ASSERT_TRUE(leases_);
  smart_cleanup::AccountSmartCleanupClient client(*session_, manager_, 8000);
  // Wraps the long call so that the cases differ only in text, mode and target language; the
  // account revision is read afresh each time.
  auto clean = [&](std::string text, output_mode::OutputMode mode, std::optional<std::string> language) {
    return run(client.process_strict_for_output_with_context_at_revision(
        std::move(text), output_mode::OutputSelection{mode, std::move(language), std::nullopt}, std::nullopt,
        manager_->account_revision(), "task-1", std::nullopt, std::nullopt));
  };
  struct Case {
    std::string text;
    std::string cleaned;
  };
  // The first case needs trimming, joined spaces, a capital and a full stop. The second already
  // ends in a question mark and must not get a second sign.
  for (const auto& c : {Case{"  hello   there\n", "Hello there."}, Case{"is it done?", "Is it done?"}}) {
    auto answer = clean(c.text, output_mode::OutputMode::SmartCleanup, std::nullopt);
    ASSERT_TRUE(answer) << answer.error().report();
    EXPECT_EQ(*answer, c.cleaned);
  }
  auto translated = clean("hello", output_mode::OutputMode::RawTranslate, "de");
  ASSERT_FALSE(translated);
  // The HTTP error is looked up inside the returned one, so the test sees the service's own status
  // and not just some failure.
  const auto* http = translated.error().find<net::BackendHttpError>();
  ASSERT_NE(http, nullptr) << translated.error().report();
  EXPECT_EQ(http->status, 400);
  EXPECT_EQ(server->stop(SIGTERM), 0);
  EXPECT_NE(server->output().find("POST /v1/smart-cleanup 200"), std::string::npos) << server->output();
}

// An unused permit is revoked once; the second revocation finds it gone.
TEST_F(DictationTest, RevokesAnUnusedPermitOnce) {
  // The server does not revoke a permit by itself here: it is fetched, left unused by any
  // dictation, and then discarded twice.
  std::string why;
  auto server = DevServerProcess::start(account_flags(), why);
  ASSERT_TRUE(server) << why;
  sign_in(*server);
  ASSERT_TRUE(leases_);
  const std::uint64_t revision = manager_->account_revision();
  auto permit = run(leases_->fetch_permit(Uuid::new_v4().to_string(), revision, 5s, true));
  ASSERT_TRUE(permit) << permit.error().report();
  // Its cleanup-profile policy lets every style and custom rules through.
  for (const auto& profile : {productivity::CleanupProfile{productivity::MessageStyle::Casual, productivity::CleanupMode::Cleanup, ""},
                              productivity::CleanupProfile{productivity::MessageStyle::Formal, productivity::CleanupMode::Custom,
                                                           "Keep it short."}}) {
    const output_mode::OutputSelection selection{output_mode::OutputMode::SmartCleanup, std::nullopt, profile};
    // The check runs on the client against the policy the permit carried. A profile that was
    // dropped silently would give an empty optional, so has_value() is tested as well as success.
    auto allowed = selection.cleanup_profile_for_policy(permit->cleanup_profile);
    ASSERT_TRUE(allowed) << allowed.error().report();
    EXPECT_TRUE(allowed->has_value());
  }
  auto revoked = run(leases_->discard_unused(*permit, revision));
  EXPECT_TRUE(revoked) << revoked.error().report();
  // Uses the same permit and revision again, so only the server's memory of the first revocation
  // can explain the 404.
  auto again = run(leases_->discard_unused(*permit, revision));
  ASSERT_FALSE(again);
  const auto* http = again.error().find<net::BackendHttpError>();
  ASSERT_NE(http, nullptr) << again.error().report();
  EXPECT_EQ(http->status, 404);
  EXPECT_EQ(server->stop(SIGTERM), 0);
}

TEST_F(DictationTest, RecognisesSpeechAsItArrives) {
  test::TempDir dir;
  std::string why_not;
  // Without a way to produce speech on this machine the test is skipped, with the reason given,
  // and not failed.
  const auto speech = test::spoken("hello world this is a test", dir.path(), why_not);
  if (!speech) GTEST_SKIP() << why_not;
  const auto& pcm = *speech;
  // More than 16000 samples means at least eleven pieces in dictate(), enough for text to appear
  // before the audio ends.
  ASSERT_GT(pcm.size(), 16000u);

  std::string why;
  auto server = DevServerProcess::start(account_flags(), why);
  ASSERT_TRUE(server) << why;
  // The banner says whether a recogniser is available, so this is settled before any sign-in.
  if (server->output().find("recognised by PocketSphinx") == std::string::npos)
    GTEST_SKIP() << "no speech recognition here: " << server->output();
  sign_in(*server);
  ASSERT_TRUE(leases_);
  const auto dictation = dictate(pcm);
  const std::string& text = dictation.text;
  EXPECT_FALSE(text.empty());
  // The exact words are left open, since recognition may mishear. Both failure texts of dictate()
  // contain "failed", which the spoken sentence does not.
  EXPECT_EQ(text.find("failed"), std::string::npos) << text;
  // Interim texts came while the audio was arriving, then the final's.
  EXPECT_GE(dictation.snapshots.size(), 2u);
  EXPECT_EQ(dictation.snapshots.back(), text);
  EXPECT_EQ(server->stop(SIGTERM), 0);
  EXPECT_NE(server->output().find("\"" + text + "\""), std::string::npos) << server->output();
}

}  // namespace
}  // namespace parlino::devserver
