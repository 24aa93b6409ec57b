// The Linux backend against a private PulseAudio server.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <stop_token>
#include <thread>

#include "audio/engine.h"
#include "core/runtime.h"
#include "platform/linux/pulse_audio.h"
#include "support/private_pulse.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace parlino::audio {
namespace {

using namespace std::chrono_literals;
namespace pa = platform::audio;

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    pulse = test::PrivatePulse::start(why_not);
    if (!pulse) GTEST_SKIP() << "no private PulseAudio: " << why_not;
    env.set("PULSE_SERVER", pulse->server());
    pa::install_audio_host(platform::pulse::make_audio_host());
    pa::install_microphone_authorizer(platform::pulse::make_microphone_authorizer());
  }
  void TearDown() override {
    pa::install_audio_host(nullptr);
    pa::install_microphone_authorizer(nullptr);
  }

  // Writes s16le samples into the pipe source at the pace of real time from a thread of its own
  // until stopped. The writes do not block: the source reads its FIFO only while a stream records
  // from it, so between and after recordings the FIFO fills, and a chunk it does not take is
  // offered again at the next tick. Stopping therefore never waits on the server.
  class Feeder {
   public:
    Feeder(const std::filesystem::path& fifo, std::vector<std::int16_t> samples, bool repeat)
        : thread_([this, fifo, samples = std::move(samples), repeat] {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) return;
            auto next = std::chrono::steady_clock::now();
            std::size_t at = 0;
            while (!stop_ && (repeat || at < samples.size())) {
              if (at == samples.size()) at = 0;
              const std::size_t n = std::min<std::size_t>(160, samples.size() - at);
              // At most PIPE_BUF bytes: the FIFO takes all of the chunk or none of it.
              if (::write(fd, samples.data() + at, n * 2) == static_cast<ssize_t>(n * 2)) at += n;
              next += 10ms;
              std::this_thread::sleep_until(next);
            }
            ::close(fd);
          }) {}
    ~Feeder() {
      stop_ = true;
      thread_.join();
    }

   private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };

  std::unique_ptr<test::PrivatePulse> pulse;
  test::ScopedEnv env;
};

TEST_F(PulseTest, InputDevicesAreSourcesWithoutMonitorsSortedAndDeduplicated) {
  ASSERT_EQ(pulse->pactl({"load-module", "module-null-source", "source_name=quiet2", "description=Quiet"}).exit_status,
            0);
  auto names = input_device_names();
  ASSERT_TRUE(names) << names.error().report();
  EXPECT_EQ(*names, (std::vector<std::string>{"Pipe", "Quiet"}));
}

// A monitor is what the computer plays, never the microphone: with a monitor as the server's
// default a real source is chosen, and with only monitors left there is no microphone.
TEST_F(PulseTest, AMonitorIsNeverTheDefaultInput) {
  ASSERT_EQ(pulse->pactl({"set-default-source", "speakers.monitor"}).exit_status, 0);
  auto host = pa::audio_host();
  auto device = host->default_input_device().value();
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->supports_input());
  EXPECT_NE(device->id().value(), "speakers.monitor");

  for (const char* module : {"module-pipe-source", "module-null-source"})
    ASSERT_EQ(pulse->pactl({"unload-module", module}).exit_status, 0) << module;
  EXPECT_FALSE(host->default_input_device().value());
  auto engine = AudioEngine::prepare(60s, 100ms, std::nullopt);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().message(), "no default input microphone is available");
}

TEST_F(PulseTest, APreparationAskedToStopEndsWithoutAnEngine) {
  std::stop_source stop;
  stop.request_stop();
  auto stopped = AudioEngine::prepare(60s, 100ms, std::nullopt, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), kPrepareCancelled);
  auto engine = AudioEngine::prepare(60s, 100ms, std::nullopt);
  EXPECT_TRUE(engine) << engine.error().report();
}

TEST_F(PulseTest, PipeSourceSineArrivesAtSixteenKilohertzWithItsAmplitude) {
  auto engine = AudioEngine::prepare(60s, 100ms, std::nullopt);
  ASSERT_TRUE(engine) << engine.error().report();
  EXPECT_EQ(engine->device_name(), "Pipe");
  auto session = engine->start_session();
  ASSERT_TRUE(session) << session.error().report();
  auto events = session->take_events();
  ASSERT_TRUE(events);

  std::vector<std::int16_t> sine(16000);
  for (std::size_t k = 0; k < sine.size(); ++k)
    sine[k] = static_cast<std::int16_t>(std::lround(16000.0 * std::sin(2 * M_PI * 500.0 * k / 16000.0)));
  Samples captured;
  {
    Feeder feeder(pulse->pipe(), sine, false);
    rt::Runtime runtime({.worker_threads = 1});
    runtime.block_on([](EventReceiver& rx, Samples& out) -> rt::Task<void> {
      while (out.size() < 8000) {
        auto next = co_await rt::timeout(10s, rx.recv());
        if (!next || !*next) co_return;
        if (auto* pcm = std::get_if<Pcm>(&**next)) out.insert(out.end(), pcm->samples.begin(), pcm->samples.end());
      }
    }(*events, captured));
  }
  auto retained = engine->stop_session(std::move(*session));
  ASSERT_GE(captured.size(), 8000u);
  EXPECT_EQ(retained.size() >= captured.size(), true);
  std::int16_t peak = 0;
  for (auto s : captured) peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>(std::abs(s)));
  // float32 has no converter loss for s16: every sample is the source's, scaled by 32767/32768.
  EXPECT_NEAR(peak, 16000, 2);
}

TEST_F(PulseTest, AudioProbePassesTwice) {
  std::vector<std::int16_t> tone(1600);
  for (std::size_t k = 0; k < tone.size(); ++k)
    tone[k] = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(2 * M_PI * 400.0 * k / 16000.0)));
  Feeder feeder(pulse->pipe(), tone, true);
  test::TempDir data;
  std::filesystem::create_directories(data.path() / "data");
  std::filesystem::permissions(data.path() / "data", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  auto config = data.write("config.toml", testing::app_config("http://127.0.0.1:8787"));
  testing::ProcessOptions options;
  options.environment = {{"PULSE_SERVER", pulse->server()},
                         {"PARLINO_CONFIG", config.string()},
                         {"PARLINO_BRANDING", std::nullopt},
                         {"PARLINO_BRANDING_CONFIG", std::nullopt},
                         {"PARLINO_TEST_DATA_ROOT", (data.path() / "data").string()},
                         {"HOME", (data.path() / "home").string()},
                         {"XDG_CONFIG_HOME", (data.path() / "config-home").string()},
                         {"PARLINO_DIAGNOSTICS_FILTER", std::nullopt}};  // a probe shows its result unasked
  auto result = testing::run_process(testing::parlino_executable(), {"--probe-audio"}, options);
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  auto count = [&](std::string_view text) {
    std::size_t n = 0;
    for (auto at = result.standard_error.find(text); at != std::string::npos;
         at = result.standard_error.find(text, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("prepared microphone probe passed"), 2u) << result.standard_error;
  EXPECT_EQ(count("microphone capture resumed"), 2u);
}

// The recording's microphone unplugged while it records (its source module unloaded): the
// capture reports the lost device, rather than going on with another source's audio.
TEST_F(PulseTest, AMicrophoneUnpluggedWhileRecordingFailsTheCapture) {
  // The feeder's writes meet a FIFO nobody reads once the source is gone.
  struct IgnorePipe {
    void (*previous)(int) = std::signal(SIGPIPE, SIG_IGN);
    ~IgnorePipe() { std::signal(SIGPIPE, previous); }
  } ignore_pipe;
  std::vector<std::int16_t> tone(1600);
  for (std::size_t k = 0; k < tone.size(); ++k)
    tone[k] = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(2 * M_PI * 400.0 * k / 16000.0)));
  Feeder feeder(pulse->pipe(), tone, true);
  auto engine = AudioEngine::prepare(60s, 100ms, std::nullopt);
  ASSERT_TRUE(engine) << engine.error().report();
  ASSERT_EQ(engine->device_name(), "Pipe");
  auto session = engine->start_session();
  ASSERT_TRUE(session) << session.error().report();
  auto events = session->take_events();
  ASSERT_TRUE(events);
  rt::Runtime runtime({.worker_threads = 1});
  // Some audio first, then the device goes.
  std::size_t captured = 0;
  std::optional<std::string> failure;
  runtime.block_on([&](EventReceiver& rx) -> rt::Task<void> {
    bool unplugged = false;
    for (;;) {
      auto next = co_await rt::timeout(10s, rx.recv());
      if (!next || !*next) co_return;
      if (auto* pcm = std::get_if<Pcm>(&**next)) captured += pcm->samples.size();
      if (auto* failed = std::get_if<CaptureFailed>(&**next)) {
        failure = failed->message;
        co_return;
      }
      // Another source's audio for 5 s after the unplug: the failure never came.
      if (unplugged && captured >= 3200 + 5 * 16000) co_return;
      if (!unplugged && captured >= 3200) {
        unplugged = true;
        EXPECT_EQ(pulse->pactl({"unload-module", "module-pipe-source"}).exit_status, 0);
      }
    }
  }(*events));
  EXPECT_GE(captured, 3200u);
  ASSERT_TRUE(failure) << "the capture went on without its microphone";
  EXPECT_TRUE(session->stream_failed());
  auto retained = engine->stop_session(std::move(*session));
  EXPECT_GE(retained.size(), 3200u);
}

// A frozen server (SIGSTOP) answers nothing: each call ends at our bound, not libpulse's 30 s, and
// says the server is unreachable rather than that there is no microphone.
TEST_F(PulseTest, AFrozenServerFailsWithinTheBoundAsUnreachable) {
  ASSERT_TRUE(input_device_names());
  pulse->signal(SIGSTOP);
  const auto began = std::chrono::steady_clock::now();
  auto names = input_device_names();
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(names);
  EXPECT_NE(names.error().report().find("the audio server is not reachable"), std::string::npos) << names.error().report();
  // Two call bounds at most (the stalled call, then the new connection's).
  EXPECT_LT(took, 2 * platform::pulse::kCallBound + 6s);
  auto engine = AudioEngine::prepare(60s, 100ms, std::nullopt);
  ASSERT_FALSE(engine);
  EXPECT_NE(engine.error().report().find("the audio server is not reachable"), std::string::npos) << engine.error().report();

  pulse->signal(SIGCONT);
  auto again = input_device_names();
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_EQ(*again, (std::vector<std::string>{"Pipe", "Quiet"}));
}

// After the server restarts, the change watch subscribes anew: a default chosen on the new server
// moves the prepared engine to it at the next start.
TEST_F(PulseTest, TheDeviceWatchComesBackAfterTheServerRestarts) {
  auto host = input_host();
  ASSERT_TRUE(host->watch.available());
  std::string why_not;
  ASSERT_TRUE(pulse->restart(why_not)) << why_not;
  auto poll = [](auto&& condition) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (condition()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  ASSERT_TRUE(poll([&] { return host->watch.available(); }));

  auto engine = AudioEngine::prepare(60s, 100ms, std::nullopt);
  ASSERT_TRUE(engine) << engine.error().report();
  EXPECT_EQ(engine->device_name(), "Pipe");
  const auto before = host->watch.generation();
  ASSERT_EQ(pulse->pactl({"set-default-source", "quiet"}).exit_status, 0);
  ASSERT_TRUE(poll([&] { return host->watch.generation() != before; }));
  auto session = engine->start_session();
  ASSERT_TRUE(session) << session.error().report();
  EXPECT_EQ(engine->device_name(), "Quiet");
  (void)engine->stop_session(std::move(*session));
}

}  // namespace
}  // namespace parlino::audio
