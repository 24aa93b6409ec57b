// The cue player: the data callback's cost per output frame while a cue plays, beside a plain
// gain-and-copy of the same decoded samples; and the time from `trigger` to the first loud sample
// recorded from a private PulseAudio sink's monitor, the process-wide player's stream paused
// (corked) before each request as it is between dictations, beside a bare stream on the same
// output layer that plays all along and turns loud when a flag flips.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "platform/linux/pulse_audio.h"
#include "platform/sim/audio_output.h"
#include "support/private_pulse.h"
#include "support/scoped_env.h"
#include "voice_bar/recording_sound.h"

namespace parlino::voice_bar::recording_sound {
namespace {

namespace audio = platform::audio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kFrames = 256;

// Calls the stream's data callback directly on this thread, through a simulated output host, so no
// audio server or its scheduling enters the figure. Volume 50 is matched by the 0.5 gain of the
// baseline loop.
void BM_CueCallbackPerFrame(benchmark::State& state) {
  set_volume(50);
  auto host = std::make_shared<platform::sim::SimOutputHost>();
  host->add_device({.id = "speakers", .name = "Speakers"});
  host->set_default("speakers");
  Player player(make_state(true));
  player.maintain_stream(*host);
  auto callback = host->streams().back().data;
  std::vector<float> out(kFrames * 2);
  const auto& cue = player.state().start.samples;
  const std::size_t rounds = 20000;

  double ours = 0, base = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < rounds; ++i) {
      // Ask for the cue again once it has run out, so that the callback is timed playing a cue and
      // not writing silence; this check is itself part of the timed loop.
      if (player.state().active_sound.load() == kSilence) player.state().pending_cue.store(kStartSound);
      callback(out.data(), out.size());
      benchmark::DoNotOptimize(out.data());
    }
    // Nanoseconds per output frame: 20000 rounds of 256 frames are 5,120,000 frames, each of two
    // samples.
    ours = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / (rounds * kFrames);
    std::size_t at = 0;
    t0 = Clock::now();
    for (std::size_t i = 0; i < rounds; ++i) {
      for (std::size_t s = 0; s < out.size(); ++s) {
        out[s] = 0.5f * cue[at];
        // Wrap to the cue's start, since the cue need not end where a round of 512 samples does.
        at = at + 1 == cue.size() ? 0 : at + 1;
      }
      benchmark::DoNotOptimize(out.data());
    }
    base = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / (rounds * kFrames);
  }
  state.counters["ns_per_frame"] = ours;
  state.counters["baseline_ns_per_frame"] = base;
  state.counters["ratio"] = ours / std::max(base, 1e-9);
}

// Records the monitor of the default sink and notes when the first loud sample arrives.
class LoudWatch {
 public:
  // Leaves stream_ null when the devices can't be listed, the monitor is not among them, or its
  // stream doesn't open or start; ready() tells the caller. The callback holds `this`, so the
  // watch must stay where it was built.
  explicit LoudWatch(audio::AudioHost& host) {
    auto devices = host.devices();
    if (!devices) return;
    for (auto& d : *devices)
      if (d->id().value_or("") == "speakers.monitor") {
        auto stream = d->build_input_stream(
            audio::InputConfig{1, 48000, audio::SampleFormat::F32},
            [this](const void* data, std::size_t len) {
              auto* f = static_cast<const float*>(data);
              for (std::size_t i = 0; i < len; ++i)
                if (std::fabs(f[i]) > 0.01f) {
                  std::lock_guard lock(mutex_);
                  // Only the first loud block since reset() counts. The time is that of the
                  // block's arrival here, so it is no finer than the blocks that are delivered.
                  if (!loud_) loud_ = Clock::now();
                  changed_.notify_all();
                  return;
                }
            },
            [](const audio::AudioError&) {});
        if (stream && (*stream)->play()) stream_ = std::move(*stream);
      }
  }
  bool ready() const { return stream_ != nullptr; }
  void reset() {
    std::lock_guard lock(mutex_);
    loud_.reset();
  }
  // Returns at once if a loud sample has already come since reset(), and an empty value if none
  // comes within 5 s.
  std::optional<Clock::time_point> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return loud_.has_value(); });
    return loud_;
  }

 private:
  std::unique_ptr<audio::InputStream> stream_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> loud_;
};

void BM_TriggerToSink(benchmark::State& state) {
  std::string why_not;
  auto pulse = test::PrivatePulse::start(why_not);
  if (!pulse) {
    state.SkipWithError(("no private PulseAudio: " + why_not).c_str());
    return;
  }
  test::ScopedEnv env;
  // Must precede the two hosts and initialize(), so that they connect to the private server.
  env.set("PULSE_SERVER", pulse->server());
  auto output = platform::pulse::make_output_host();
  auto input = platform::pulse::make_audio_host();
  set_volume(100);
  // The capture has to exist before initialize(), as readiness is read from a message logged after
  // it.
  log::Capture capture("info");
  initialize();
  LoudWatch watch(*input);
  const auto output_ready = [&] { return !capture.with_message("recording sound output stream ready").empty(); };
  for (int i = 0; i < 100 && !output_ready(); ++i) std::this_thread::sleep_for(50ms);
  if (!output_ready() || !watch.ready()) {
    state.SkipWithError("the cue stream or the monitor did not start");
    return;
  }
  // The bare stream: silent until the flag flips, then loud.
  std::atomic<bool> loud{false};
  auto device = output->default_output_device();
  auto config = device->default_output_config().value();
  auto bare = device->build_output_stream(
      config, *config.format, 256,
      [&](void* data, std::size_t len) {
        if (*config.format == audio::SampleFormat::F32) {
          auto* f = static_cast<float*>(data);
          for (std::size_t i = 0; i < len; ++i) f[i] = loud.load() ? 0.5f : 0.0f;
        } else {
          // 16000 of 32768 is about 0.49, near the 0.5 of the float branch.
          auto* s = static_cast<std::int16_t*>(data);
          for (std::size_t i = 0; i < len; ++i) s[i] = loud.load() ? 16000 : 0;
        }
      },
      [](const audio::AudioError&) {});
  if (!bare || !(*bare)->play()) {
    state.SkipWithError("the bare stream did not start");
    return;
  }
  std::vector<double> ours, base;
  for (auto _ : state) {
    for (int round = 0; round < 10; ++round) {
      std::this_thread::sleep_for(kIdlePause + 400ms);  // the previous sound has left, the stream is paused
      watch.reset();
      const auto t0 = Clock::now();
      trigger(Cue::Start);
      // A round in which nothing was heard adds no value, rather than one of 5 s.
      if (auto heard = watch.wait()) ours.push_back(std::chrono::duration<double, std::milli>(*heard - t0).count());
      // Let the cue leave the sink before the reset, or its tail would be taken for the bare
      // stream's first loud sample.
      std::this_thread::sleep_for(300ms);
      watch.reset();
      const auto t1 = Clock::now();
      loud.store(true);
      if (auto heard = watch.wait()) base.push_back(std::chrono::duration<double, std::milli>(*heard - t1).count());
      loud.store(false);
    }
  }
  // Takes a copy because it sorts. With ten values it returns the sixth smallest, v[5]; with none,
  // 0.
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["trigger_to_sink_ms"] = median(ours);
  state.counters["baseline_ms"] = median(base);
  // The floor keeps the divisor above zero when no baseline sound was heard.
  state.counters["ratio"] = median(ours) / std::max(median(base), 1e-9);
  // The volume and the player are process-wide, so neither is left as this benchmark set it.
  set_volume(50);
  shutdown();
}

}  // namespace
}  // namespace parlino::voice_bar::recording_sound

// One iteration is enough because each benchmark repeats its work inside the loop. The counters
// carry the results; the reported time spans the whole loop, for the second benchmark its sleeps
// too.
BENCHMARK(parlino::voice_bar::recording_sound::BM_CueCallbackPerFrame)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(parlino::voice_bar::recording_sound::BM_TriggerToSink)->Iterations(1)->Unit(benchmark::kMillisecond);
