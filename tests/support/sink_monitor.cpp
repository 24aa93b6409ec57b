/*
 * Collects what the audio callback delivers into one growing buffer, and sorts recorded samples
 * into tones. The callback fills the buffer while a test waits or copies, so `mutex_` guards it
 * and `changed_` wakes `wait_for`. `tone_windows` works on a plain vector and needs no monitor.
 */
#include "support/sink_monitor.h"

#include <chrono>
#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>

#include "platform/linux/pulse_audio.h"

namespace parlino::test {

namespace audio = platform::audio;

SinkMonitor::SinkMonitor(const std::string& sink) {
  host_ = platform::pulse::make_audio_host();
  auto devices = host_->devices();
  // No device list, no matching monitor or a failed play leaves `stream_` null, which
  // `recording()` reports.
  if (!devices) return;
  for (auto& d : *devices)
    if (d->id().value_or("") == sink + ".monitor") {
      auto stream = d->build_input_stream(
          audio::InputConfig{1, kRate, audio::SampleFormat::F32},
          [this](const void* data, std::size_t len) {
            std::lock_guard lock(mutex_);
            auto* f = static_cast<const float*>(data);
            // `len` counts floats here, not bytes.
            samples_.insert(samples_.end(), f, f + len);
            changed_.notify_all();
          },
          [](const audio::AudioError&) {});
      if (stream && (*stream)->play()) stream_ = std::move(*stream);
    }
}

// The callback uses members declared after `stream_`, which would be destroyed before it, so the
// stream ends first.
SinkMonitor::~SinkMonitor() { stream_.reset(); }

std::size_t SinkMonitor::size() {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

bool SinkMonitor::wait_for(std::size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return samples_.size() >= count; });
}

std::vector<float> SinkMonitor::from(std::size_t at) {
  std::lock_guard lock(mutex_);
  return std::vector<float>(samples_.begin() + static_cast<std::ptrdiff_t>(std::min(at, samples_.size())),
                            samples_.end());
}

namespace {

// The strength of `hz` in `window` (Goertzel), as an amplitude.
double tone_strength(std::span<const float> window, std::uint32_t rate, double hz) {
  const double k = 2 * std::cos(2 * std::numbers::pi * hz / rate);
  double s1 = 0, s2 = 0;
  for (float x : window) {
    const double s0 = x + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Rounding can push the power just below zero, hence the clamp before the root.
  return 2 * std::sqrt(std::max(s1 * s1 + s2 * s2 - k * s1 * s2, 0.0)) / double(window.size());
}

}  // namespace

std::vector<Tone> tone_windows(const std::vector<float>& samples, std::uint32_t rate, double low_hz, double high_hz,
                               double floor) {
  std::vector<Tone> tones;
  // 480 samples at 48 kHz; a shorter rest at the end is left out.
  const std::size_t width = rate / 100;
  for (std::size_t at = 0; at + width <= samples.size(); at += width) {
    const std::span<const float> window(samples.data() + at, width);
    const double low = tone_strength(window, rate, low_hz);
    const double high = tone_strength(window, rate, high_hz);
    // With low 0.04 and high 0.03 neither branch passes, as 1.5 * 0.03 is 0.045.
    if (low > floor && low >= 1.5 * high) tones.push_back(Tone::Low);
    else if (high > floor && high >= 1.5 * low) tones.push_back(Tone::High);
  }
  return tones;
}

}  // namespace parlino::test
