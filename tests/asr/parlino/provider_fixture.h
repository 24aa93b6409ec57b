// A signed-in account whose loopback account service shares its origin with the speech stand-in
// (ws beside http, wss beside https with the test CA), a real permit manager, and the provider.
// The test stands in for the controller: it reads the one event channel, feeds the capture's
// audio events and seals the capture at its end.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "asr/parlino/provider.h"
#include "auth/session_manager.h"
#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"
#include "platform/root_store.h"
#include "platform/sim/root_store.h"
#include "platform/sim/secret_store.h"
#include "support/http_server.h"
#include "support/recording_session_metrics.h"
#include "support/runtime_fixture.h"
#include "support/speech/speech_standin.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"

namespace parlino::asr::parlino::test_support {

using namespace std::chrono_literals;
using nlohmann::json;

// Gives a repeatable pattern: sample i is i * 31 + seed * 7 - 20000, cut to 16 bits. With seed 0
// the first two samples are -20000 and -19969; seed 1 starts at -19993, so a loop that changes the
// seed can tell the audio of its tasks apart.
inline std::vector<std::int16_t> pcm(std::size_t samples, int seed = 0) {
  std::vector<std::int16_t> out(samples);
  // The sum is taken in std::size_t, where a negative total wraps, and the cast keeps the low 16
  // bits. Long recordings thus wrap instead of clipping: with seed 0, sample 1702 is 32762 and
  // sample 1703 is -32743.
  for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<std::int16_t>(i * 31 + seed * 7 - 20000);
  return out;
}

// The session task's one log of a failure.
inline constexpr std::string_view kSessionFailed = "ASR session ended with a classified failure";

// The events carrying `message` whose field `name` reads `value`.
inline std::vector<log::Event> logged(const log::Capture& capture, std::string_view message, std::string_view name,
                                      std::string_view value) {
  std::vector<log::Event> out;
  for (auto& e : capture.with_message(message))
    if (const log::FieldValue* f = e.field(name); f && f->to_string() == value) out.push_back(std::move(e));
  return out;
}

// A field's display form; "" when absent.
inline std::string field(const log::Event& e, std::string_view name) {
  const log::FieldValue* f = e.field(name);
  // An absent field and one that displays as empty read alike, so a match with a non-empty text
  // also proves that the field is there.
  return f ? f->to_string() : "";
}

// Tasks started in one test share the event channel, the metrics recorder and the servers'
// records. A test that runs several tasks therefore compares counts with a value read before the
// task.
class ProviderTest : public test::RuntimeTest {
 protected:
  explicit ProviderTest(bool tls = false, rt::Options options = {.worker_threads = 2}) : RuntimeTest(options) {
    // The members are already built here, so ca_ can supply the root, and it is in place before
    // the first connection is made.
    platform::install_root_store(std::make_shared<platform::sim::FixedRootStore>(ca_.certificate_pem()));
    test::SpeechStandIn::Options standin{.tls = std::nullopt, .http_port = account_.port()};
    if (tls) standin.tls = ca_.issue();
    service_ = std::make_unique<test::SpeechStandIn>(standin);
    // answer() asks service_ for the endpoint of a permit, so the handler is set after service_
    // exists.
    account_.set_handler([this](const test::RecordedRequest& r) { return answer(r); });
    session_.emplace(auth::SessionManager::create_with_service(
        "parlino.auth", auth::SessionOptions{.store = std::make_shared<platform::sim::SimSecretStore>()}));
    auth::ClientSettings settings;
    settings.extra_root_certificates.push_back(dir_.write("ca.pem", ca_.certificate_pem()));
    auto manager = session_->connect(service_->base_url(), settings);
    EXPECT_TRUE(manager) << manager.error().report();
    manager_ = *manager;
    // Both lifetimes, an hour and 30 days, lie far beyond the length of a test.
    auth::TokenResponse tokens{"access-1", wall_now() + 1h, "refresh-1", wall_now() + 24h * 30};
    auto signed_in = run(session_->install_tokens(tokens, "device-0001", std::string(64, 'a')));
    EXPECT_TRUE(signed_in) << signed_in.error().report();
    leases_.emplace(lease::LeaseManager::create(*session_, manager_));
    config_.lease_wait_timeout_ms = 8000;
    config_.language_hints = {"en"};
  }
  ~ProviderTest() override {
    // The runtime belongs to the base class and would outlive the members below. Shutting it down
    // first keeps its tasks from using members that are already destroyed.
    runtime_.shutdown();
    platform::install_root_store(nullptr);
  }

  // A permit for the asked task, shaped by `shape`.
  test::Reply answer(const test::RecordedRequest& r) {
    if (r.method == "POST" && r.target == "/v1/voice/permits") {
      // The lock is held until the reply is built, so a shape_ must not call permit_requests(),
      // which takes the same non-recursive mutex.
      std::lock_guard lock(m_);
      ++permit_requests_;
      // Queued failures are used up in order, one for each permit request, and count as requests
      // too. Once the queue is empty, permits are issued again.
      if (!permit_failures_.empty()) {
        test::Reply failure = permit_failures_.front();
        permit_failures_.erase(permit_failures_.begin());
        return failure;
      }
      // A fresh session id goes into each permit's endpoint, so a connection's target shows which
      // permit it used.
      const std::string session_id = Uuid::new_v4().to_string();
      json permit{{"protocol", "parlino.voice.v1"},
                  {"session_id", session_id},
                  {"task_id", json::parse(r.body).at("task_id")},
                  {"endpoint", service_->endpoint(session_id)},
                  {"credential", std::string(32, 'c')},
                  {"expires_at", format_rfc3339(wall_now() + 60s)},
                  {"active_not_after", format_rfc3339(wall_now() + 600s)},
                  {"lifetime", {{"start_remaining_ms", 60000}, {"active_remaining_ms", 600000}}},
                  {"max_session_seconds", 300},
                  {"recovery_v2", recovery_v2_},
                  {"recovery",
                   {{"minimum_seconds", 5}, {"duration_multiplier", 1}, {"overhead_seconds", 2},
                    {"cleanup_timeout_seconds", 1.5}}}};
      // Runs last, so a test can replace a default field or add one, such as a shorter lifetime.
      if (shape_) shape_(permit);
      return test::Reply::json(200, permit.dump());
    }
    // Other requests, the abandon request among them, get an empty success.
    return test::Reply::json(200, "{}");
  }


 public:
  // Public because the free function that feeds a recording takes it by reference.
  struct Dictation {
    std::unique_ptr<AsrSessionHandle> handle;
    // Giving up this sender ends the audio stream; while it is held, the capture counts as still
    // running.
    audio::EventSender audio;
    std::string task_id;
    std::shared_ptr<std::atomic<bool>> translation_replay;  // with a kept copy for a translation
  };

 protected:
  // Starts a task for a cold start; its audio is fed by the test.
  Dictation start(std::shared_ptr<ParlinoAsrProvider> provider, output_mode::OutputMode mode,
                  std::optional<std::uint64_t> revision = std::nullopt, std::string purpose = "dictation",
                  std::optional<context::cleanup::CleanupContextCapture> cleanup_capture = std::nullopt,
                  bool keep_for_translation = false, std::optional<std::string> application = std::nullopt) {
    auto prepared = leases_->prepare_session(manager_->account_revision());
    EXPECT_TRUE(prepared) << prepared.error().report();
    // The task id and the replay flag are read here because *prepared is moved into the request
    // below.
    std::string task_id = prepared->task_id();
    auto replay = keep_for_translation ? prepared->legacy_translation_replay() : nullptr;
    auto [audio_tx, audio_rx] = rt::channel<audio::AudioEvent>();
    output_mode::OutputSelection selection;
    selection.mode = mode;
    auto handle = provider->start_session_with_cleanup_context(SessionStartRequest{
        .start = std::move(*prepared),
        .recording_id = "rec-1",
        .audio_events = std::move(audio_rx),
        .events = events_.first,
        .metrics = diagnostics::SharedSessionMetrics(metrics_),
        .selection = selection,
        .purpose = std::move(purpose),
        .application = std::move(application),
        .account_revision = revision.value_or(manager_->account_revision()),
        .cleanup_capture = std::move(cleanup_capture)});
    return Dictation{std::move(handle), std::move(audio_tx), std::move(task_id), std::move(replay)};
  }

  std::shared_ptr<ParlinoAsrProvider> provider() {
    return std::make_shared<ParlinoAsrProvider>(config_, *leases_);
  }

  // The next event of the channel within a real-time bound.
  rt::Task<std::optional<SessionAsrEvent>> next_event(rt::Clock::duration limit = 20s) {
    // The fixture keeps a sender of this channel, so the end of a task does not close it and a
    // quiet channel ends the wait through the limit. A time-out and a closed channel both give
    // nullopt.
    auto got = co_await rt::timeout(limit, events_.second.recv());
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
  }

  std::vector<test::RecordedRequest> abandons() const {
    std::vector<test::RecordedRequest> out;
    for (auto& r : account_.requests())
      if (r.target.ends_with("/abandon")) out.push_back(r);
    return out;
  }

  std::size_t permit_requests() {
    std::lock_guard lock(m_);
    return permit_requests_;
  }

  // Guards permit_failures_ and permit_requests_, which the test and the account server's handler
  // both touch.
  std::mutex m_;
  std::vector<test::Reply> permit_failures_;
  std::size_t permit_requests_ = 0;
  // Read when a permit is issued, as is shape_, so a test sets both before it starts the task.
  bool recovery_v2_ = true;
  std::function<void(json&)> shape_;
  test::TestCa ca_;
  test::TempDir dir_;
  test::HttpServer account_;
  std::unique_ptr<test::SpeechStandIn> service_;
  std::optional<auth::SessionManager> session_;
  std::shared_ptr<auth::AuthManager> manager_;
  std::optional<lease::LeaseManager> leases_;
  config::AsrConfig config_;
  std::shared_ptr<test::RecordingSessionMetrics> metrics_ = std::make_shared<test::RecordingSessionMetrics>();
  std::pair<rt::Sender<SessionAsrEvent>, rt::Receiver<SessionAsrEvent>> events_ = rt::channel<SessionAsrEvent>();
};

// Paused time without auto-advance: the test moves time while the sockets work in real time.
class ProviderTimeTest : public ProviderTest {
 protected:
  // Timers of the runtime fire when the test advances the clock, which makes delays exact to the
  // millisecond.
  ProviderTimeTest() : ProviderTest(false, rt::Options{.start_paused = true, .auto_advance = false}) {}

  // Lets real I/O happen until `done`, moving paused time by nothing.
  rt::Task<bool> settle(std::function<bool()> done, int rounds = 1000) {
    // Each round gives sockets 5 ms of real time, then the zero advance lets ready tasks run. The
    // default of 1000 rounds waits at least 5 s before giving up. A `done` that stays false turns
    // this into a fixed pause: 20 rounds are about 100 ms. `done` is asked once more after the
    // loop, so it must bear repeated calls.
    for (int i = 0; i < rounds && !done(); ++i) {
      std::this_thread::sleep_for(5ms);
      co_await rt::advance(0s);
    }
    co_return done();
  }
};

}  // namespace parlino::asr::parlino::test_support
