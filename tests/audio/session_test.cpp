#include "audio/session.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "audio/engine.h"
#include "core/log.h"
#include "sim_audio.h"
#include "support/recording_session_metrics.h"
#include "support/temp_dir.h"

namespace parlino::audio {
namespace {

using namespace std::chrono_literals;
namespace pa = platform::audio;

class SessionTest : public test::SimAudioTest {
 protected:
  SessionTest() {
    host->add_device(device("mic", "Desk Microphone"));
    host->set_default("mic");
    auto prepared = AudioEngine::prepare(60s, 100ms, std::nullopt);
    EXPECT_TRUE(prepared);
    engine.emplace(std::move(*prepared));
  }
  bool feed() { return host->last_stream()->feed<float>(std::vector<float>(960, 0.1f)); }

  std::optional<AudioEngine> engine;
};

TEST_F(SessionTest, EventsAreHandedOutOnce) {
  auto session = engine->start_session();
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->take_events());
  auto again = session->take_events();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "audio events can only be consumed once");
  engine->stop_session(std::move(*session));
}

TEST_F(SessionTest, BindingAnEarlyCapture) {
  // Started for the recording: only the press instant is taken.
  {
    log::Capture logs;
    auto session = engine->start_recording_session("rec-1");
    ASSERT_TRUE(session);
    auto press = std::chrono::steady_clock::now();
    session->bind_recording("rec-1", press);
    EXPECT_EQ(session->press_instant(), press);
    EXPECT_TRUE(logs.with_message("microphone started before the recording task was created").empty());
    engine->stop_session(std::move(*session));
  }
  // Started before the press: the capture start counts as 0 ms after it.
  log::Capture logs;
  auto session = engine->start_session();
  ASSERT_TRUE(session);
  ASSERT_TRUE(feed());
  session->bind_recording("rec-2", std::chrono::steady_clock::now() + 800ms);
  EXPECT_EQ(session->task_id(), "rec-2");
  EXPECT_FALSE(session->has_mute_guard());  // the feature is off in these tests: no guard, no warning
  auto bound = logs.with_message("microphone started before the recording task was created");
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].field("capture_started_ms")->to_string(), "0");
  EXPECT_TRUE(logs.with_message("recording continues without muting other audio").empty());
  session->log_capture_progress();
  auto latency = logs.with_message("hotkey press to first captured microphone sample");
  ASSERT_EQ(latency.size(), 1u);
  EXPECT_EQ(latency[0].field("press_to_capture_start_ms")->to_string(), "0");
  EXPECT_EQ(latency[0].field("press_to_first_sample_ms")->to_string(), "0");
  engine->stop_session(std::move(*session));
}

TEST_F(SessionTest, ProgressReportsFirstCheckpointsOnceAndNewErrorsAtOnce) {
  auto session = engine->start_recording_session("rec-1");
  ASSERT_TRUE(session);
  ASSERT_TRUE(feed());
  log::Capture logs;
  session->log_capture_progress();
  auto stages = [&] {
    std::vector<std::string> out;
    for (auto& e : logs.with_message("microphone capture checkpoint")) out.push_back(e.field("stage")->to_string());
    return out;
  };
  EXPECT_EQ(stages(), (std::vector<std::string>{"microphone_first_frame", "capture_first_pcm"}));
  session->log_capture_progress();  // nothing new within 5 s
  EXPECT_EQ(stages().size(), 2u);

  ASSERT_TRUE(host->last_stream()->report(pa::AudioError{pa::ErrorKind::DeviceChanged, std::nullopt}));
  session->log_capture_progress();
  auto warned = logs.with_message("microphone callback reported a typed device error");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("outcome")->to_string(), "recoverable");
  EXPECT_EQ(warned[0].field("error_kind")->to_string(), "device_changed");
  EXPECT_EQ(stages().back(), "capture_progress");
  session->log_capture_progress();
  EXPECT_EQ(logs.with_message("microphone callback reported a typed device error").size(), 1u);

  auto samples = engine->stop_session(std::move(*session));
  EXPECT_EQ(stages().back(), "capture_summary");
  EXPECT_EQ(samples.size(), 160u);
}

TEST_F(SessionTest, ProgressCheckpointsEveryFiveSeconds) {
  // A capture that started 6 s ago, with no stream errors.
  auto [sender, receiver] = rt::channel<AudioEvent>();
  auto diagnostics = std::make_shared<CaptureDiagnostics>(std::chrono::steady_clock::now() - 6s);
  AudioSession session(AudioSession::Parts{"mic", "rec-1", std::make_shared<SharedPcm>(), std::make_shared<AudioMeter>(),
                                           sender, std::move(receiver), std::make_shared<std::atomic<bool>>(false),
                                           diagnostics, std::nullopt});
  log::Capture logs;
  auto progress = [&] { return logs.with_message("microphone capture checkpoint").size(); };
  session.log_capture_progress();
  EXPECT_EQ(progress(), 1u);  // 6 s since the start
  session.log_capture_progress();
  EXPECT_EQ(progress(), 1u);
  const auto elapsed = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - diagnostics->started_at)
          .count());
  diagnostics->last_progress_ms = elapsed - 3000;
  session.log_capture_progress();
  EXPECT_EQ(progress(), 1u);  // 3 s since the last checkpoint
  diagnostics->last_progress_ms = elapsed - 5000;
  session.log_capture_progress();
  EXPECT_EQ(progress(), 2u);
}

TEST_F(SessionTest, AttachedMetricsGetThePressLatencyAndTheCaptureCounters) {
  auto record = std::make_shared<parlino::test::RecordingSessionMetrics>();
  auto session = engine->start_recording_session("rec-1");
  ASSERT_TRUE(session);
  session->bind_recording("rec-1", std::chrono::steady_clock::now() - 50ms);
  session->attach_metrics(diagnostics::SharedSessionMetrics(record));
  ASSERT_TRUE(feed());
  ASSERT_TRUE(host->last_stream()->report(pa::AudioError{pa::ErrorKind::DeviceChanged, std::nullopt}));
  session->log_capture_progress();
  EXPECT_GE(record->counter("press_to_first_sample_ms"), 50u);
  EXPECT_EQ(record->counter("capture_callback_count"), std::nullopt);  // only at hand-over

  auto samples = engine->stop_session(std::move(*session));
  EXPECT_EQ(record->counter("capture_callback_count"), 1u);
  EXPECT_EQ(record->counter("pcm_samples_captured"), samples.size());
  EXPECT_EQ(record->counter("capture_callback_error_count"), 1u);
  EXPECT_EQ(record->label_value("capture_error_kind"), "device_changed");
}

TEST_F(SessionTest, MeteringSessionLogsNothing) {
  auto session = engine->start_metering_session();
  ASSERT_TRUE(session);
  ASSERT_TRUE(feed());
  log::Capture logs;
  session->log_capture_progress();
  engine->stop_session(std::move(*session));
  EXPECT_TRUE(logs.with_message("microphone capture checkpoint").empty());
}

TEST_F(SessionTest, CheckpointBeforeAnyCallback) {
  CaptureDiagnostics d(std::chrono::steady_clock::now());
  log::Capture logs;
  d.log("rec-1", "capture_progress");
  auto e = logs.with_message("microphone capture checkpoint");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].field("first_frame_ms"), nullptr);
  EXPECT_EQ(e[0].field("first_pcm_ms"), nullptr);
  EXPECT_EQ(e[0].field("capture_first_frame_seen")->to_string(), "false");
  EXPECT_EQ(e[0].field("last_capture_error_kind")->to_string(), "none");
  EXPECT_EQ(e[0].field("capture_callback_count")->to_string(), "0");
}

TEST_F(SessionTest, SpoolCopyFollowsTheSession) {
  parlino::test::TempDir dir;
  auto spool = dir.write(".capture-1.pcm", "");
  auto session = engine->start_recording_session("rec-1");
  ASSERT_TRUE(session);
  ASSERT_TRUE(feed());
  std::mutex m;
  std::condition_variable cv;
  bool completed = false;
  ASSERT_TRUE(session->preserve_to(spool, [&] {
    std::lock_guard lock(m);
    completed = true;
    cv.notify_all();
  }));
  ASSERT_TRUE(feed());
  auto samples = engine->stop_session(std::move(*session));
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return completed; }));
  EXPECT_EQ(std::filesystem::file_size(spool), samples.size() * 2);
}

}  // namespace
}  // namespace parlino::audio
