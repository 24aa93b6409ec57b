// The cue player against a private PulseAudio server: the cue is recorded from the sink's monitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "platform/linux/pulse_audio.h"
#include "support/own_process.h"
#include "support/private_pulse.h"
#include "support/scoped_env.h"
#include "support/sink_monitor.h"
#include "voice_bar/recording_sound.h"

namespace parlino::voice_bar::recording_sound {
namespace {

using namespace std::chrono_literals;
namespace audio = platform::audio;

constexpr std::uint32_t kRate = test::SinkMonitor::kRate;
// The cues' two tones: the start cue plays the low one first, the stop cue the high one.
constexpr double kLowTone = 660, kHighTone = 880;

// How long the loud parts of `heard` sound in all, in ms: the two 60 ms bursts sound for 117 ms
// above this level (their 5 ms edges are ramped). A loaded machine may let the stream run dry
// between or within them: that silence lengthens their span, not the time they sound.
double sounding_ms(const std::vector<float>& heard, float* peak = nullptr) {
  std::optional<std::size_t> last;
  std::size_t sounding = 0;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    if (peak) *peak = std::max(*peak, std::fabs(heard[i]));
    if (std::fabs(heard[i]) <= 0.01f) continue;
    // Within a tone quiet samples last less than its half period (at its zero crossings); a longer
    // quiet stretch is a gap the stream ran dry in.
    if (last && i - *last <= kRate / (2 * kLowTone)) sounding += i - *last;
    last = i;
  }
  return sounding * 1000.0 / kRate;
}

// The latency, in microseconds, a sink without rewinds is configured for while no input asks for
// less: some ten times the cue stream's playing latency.
constexpr std::uint64_t kRestingLatencyUs = 50'000;

// Loads the "speakers" sink again without rewinds and makes it the default. After an underrun a
// sink that rewinds renders its inputs' new samples again over the silence it had rendered ahead,
// but its monitor has already passed that silence on and drops the samples that replace it: under
// load the recording would miss parts of a cue the sink played whole. Without rewinds the monitor
// records what the sink plays.
bool speakers_without_rewinds(const test::PrivatePulse& pulse) {
  std::istringstream modules(pulse.pactl({"list", "short", "modules"}).standard_output);
  std::string index;
  for (std::string line; std::getline(modules, line);)
    if (line.find("module-null-sink") != std::string::npos && line.find("sink_name=speakers ") != std::string::npos)
      index = line.substr(0, line.find('\t'));
  return !index.empty() && pulse.pactl({"unload-module", index}).exit_status == 0 &&
         pulse.pactl({"load-module", "module-null-sink", "sink_name=speakers", "norewinds=1",
                      "sink_properties=device.description=Speakers"})
                 .exit_status == 0 &&
         pulse.pactl({"set-default-sink", "speakers"}).exit_status == 0;
}

class CuePulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    pulse = test::PrivatePulse::start(why_not);
    if (!pulse) GTEST_SKIP() << "no private PulseAudio: " << why_not;
    ASSERT_TRUE(speakers_without_rewinds(*pulse));
    env.set("PULSE_SERVER", pulse->server());
    host = platform::pulse::make_output_host();
  }
  // Runs the stream thread's pass every 100 ms until the stream is ready on `device`, at most 5 s.
  bool ready_on(const log::Capture& capture, std::string_view device) {
    for (int i = 0; i < 50; ++i) {
      player.maintain_stream(*host);
      for (const auto& e : capture.with_message("recording sound output stream ready"))
        if (e.field("device")->to_string() == device) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::unique_ptr<test::PrivatePulse> pulse;
  test::ScopedEnv env;
  std::shared_ptr<audio::OutputHost> host;
  Player player{make_state(true)};
};

TEST_F(CuePulseTest, TheCueSoundsAtTheVolumeForItsLengthAndFollowsTheDefaultSink) {
  log::Capture capture("info");
  ASSERT_TRUE(ready_on(capture, "Speakers"));
  test::SinkMonitor recorder("speakers");
  ASSERT_TRUE(recorder.recording());
  ASSERT_TRUE(recorder.wait_for(kRate / 10));
  set_volume(40);
  const std::size_t mark = recorder.size();
  const auto requested = std::chrono::steady_clock::now();
  player.trigger(Cue::Start);
  ASSERT_TRUE(recorder.wait_for(mark + kRate));  // one second after the request
  auto heard = recorder.from(mark);
  float peak = 0;
  EXPECT_NEAR(sounding_ms(heard, &peak), 117, 6);
  const auto first = std::ranges::find_if(heard, [](float v) { return std::fabs(v) > 0.01f; }) - heard.begin();
  const auto tones = test::tone_windows(heard, kRate, kLowTone, kHighTone);
  ASSERT_FALSE(tones.empty());
  EXPECT_EQ(tones.front(), test::Tone::Low);
  EXPECT_TRUE(std::is_partitioned(tones.begin(), tones.end(), [](test::Tone t) { return t == test::Tone::Low; }));
  EXPECT_NEAR(peak, 0.5f * 0.40f, 0.03f);
  std::printf("cue heard %.1f ms after the request (recorded timeline, %.1f ms wall)\n", first * 1000.0 / kRate,
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - requested).count());

  // Another default sink moves the stream on the next passes.
  ASSERT_EQ(pulse->pactl({"set-default-sink", "headphones"}).exit_status, 0);
  EXPECT_TRUE(ready_on(capture, "Headphones"));
  set_volume(50);
}

TEST_F(CuePulseTest, A32BitSinkGetsNoStreamAndOneWarning) {
  ASSERT_EQ(pulse->pactl({"load-module", "module-null-sink", "sink_name=wide", "format=s32le",
                          "sink_properties=device.description=Wide"})
                .exit_status,
            0);
  ASSERT_EQ(pulse->pactl({"set-default-sink", "wide"}).exit_status, 0);
  log::Capture capture("info");
  player.maintain_stream(*host);
  player.maintain_stream(*host);
  auto warnings = capture.with_message("recording sound output stream rebuild failed; retrying");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("error")->to_string(), "unsupported default audio output format: s32le");
  EXPECT_FALSE(player.state().output_ready.load());
}


// The process-wide player with its stream thread: between cues its stream is paused (corked on
// the server), each request resumes it in time for the whole cue, and it pauses again after.
TEST(CueStreamPulseTest, TheStreamIsCorkedBetweenCuesAndEachCueSoundsWhole) {
  if (!test::in_own_process()) return;
  std::string why_not;
  auto pulse = test::PrivatePulse::start(why_not);
  if (!pulse) GTEST_SKIP() << "no private PulseAudio: " << why_not;
  ASSERT_TRUE(speakers_without_rewinds(*pulse));
  test::ScopedEnv env;
  env.set("PULSE_SERVER", pulse->server());
  log::Capture capture("info");
  set_volume(50);
  initialize();
  // The cue stream's "Corked" line on the server, none while it does not exist.
  auto corked = [&]() -> std::optional<bool> {
    std::istringstream listing(pulse->pactl({"list", "sink-inputs"}).standard_output);
    std::optional<bool> state, ours;
    for (std::string line; std::getline(listing, line);) {
      if (line.starts_with("Sink Input #")) state.reset();
      if (line.find("Corked: ") != std::string::npos) state = line.find("yes") != std::string::npos;
      if (line.find("media.name = \"parlino cues\"") != std::string::npos) ours = state;
    }
    return ours;
  };
  // The latency the "speakers" sink is configured for, in microseconds: what its inputs ask for,
  // corked ones too (a null sink wakes that often).
  auto sink_latency_us = [&]() -> std::uint64_t {
    std::istringstream listing(pulse->pactl({"list", "sinks"}).standard_output);
    bool speakers = false;
    for (std::string line; std::getline(listing, line);) {
      if (line.find("Name: ") != std::string::npos) speakers = line.find("Name: speakers") != std::string::npos;
      if (const auto at = line.find("configured "); speakers && at != std::string::npos)
        return std::stoull(line.substr(at + 11));
    }
    return 0;
  };
  auto eventually_corked = [&] {
    const auto end = std::chrono::steady_clock::now() + 5s;
    for (; std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms))
      if (corked() == true) return true;
    return false;
  };
  // The stream is made corked and resumed once before it is reported ready: its idle pause is the
  // one after that.
  const auto ready_by = std::chrono::steady_clock::now() + 5s;
  while (capture.with_message("recording sound output stream ready").empty() && std::chrono::steady_clock::now() < ready_by)
    std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(capture.with_message("recording sound output stream ready").empty());
  ASSERT_TRUE(eventually_corked()) << "an idle player keeps its stream corked";
  EXPECT_GE(sink_latency_us(), kRestingLatencyUs) << "a corked stream no longer holds the sink at its playing latency";
  auto monitor = std::make_unique<test::SinkMonitor>("speakers");
  auto& recorder = *monitor;
  ASSERT_TRUE(recorder.recording());
  ASSERT_TRUE(recorder.wait_for(kRate / 10));

  struct Case {
    Cue cue;
    test::Tone first;
  };
  for (const Case c : {Case{Cue::Start, test::Tone::Low}, Case{Cue::Stop, test::Tone::High}, Case{Cue::Start, test::Tone::Low}}) {
    SCOPED_TRACE(c.cue == Cue::Start ? "start cue" : "stop cue");
    const std::size_t mark = recorder.size();
    trigger(c.cue);
    ASSERT_TRUE(recorder.wait_for(mark + kRate * 6 / 10));
    const auto heard = recorder.from(mark);
    EXPECT_NEAR(sounding_ms(heard), 117, 6) << "the whole cue";
    const auto tones = test::tone_windows(heard, kRate, kLowTone, kHighTone);
    ASSERT_FALSE(tones.empty());
    EXPECT_EQ(tones.front(), c.first);
    EXPECT_TRUE(std::is_partitioned(tones.begin(), tones.end(), [&](test::Tone t) { return t == c.first; }));
    EXPECT_TRUE(eventually_corked()) << "corked again after the cue";
  }
  monitor.reset();  // the recording asks the sink for a short latency of its own
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (sink_latency_us() < kRestingLatencyUs && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  EXPECT_GE(sink_latency_us(), kRestingLatencyUs) << "after the cues the stream lets the sink rest again";
  EXPECT_EQ(capture.with_message("recording sound output stream ready").size(), 1u) << "one stream throughout";

  // The thread follows the server's change events: another default sink moves the stream there.
  ASSERT_EQ(pulse->pactl({"set-default-sink", "headphones"}).exit_status, 0);
  const auto moved_by = std::chrono::steady_clock::now() + 5s;
  auto on_headphones = [&] {
    for (const auto& e : capture.with_message("recording sound output stream ready"))
      if (e.field("device")->to_string() == "Headphones") return true;
    return false;
  };
  while (!on_headphones() && std::chrono::steady_clock::now() < moved_by) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(on_headphones()) << "the stream follows the new default sink";
  shutdown();
}

}  // namespace
}  // namespace parlino::voice_bar::recording_sound
