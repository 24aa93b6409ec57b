// Records what a PulseAudio sink plays, from its monitor source, as mono f32 at 48 kHz, and finds
// the tone bursts in a recording.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace parlino::test {

class SinkMonitor {
 public:
  static constexpr std::uint32_t kRate = 48000;

  // Starts recording the monitor of `sink` on the server PULSE_SERVER names.
  explicit SinkMonitor(const std::string& sink);
  ~SinkMonitor();
  bool recording() const { return stream_ != nullptr; }
  std::size_t size();
  // Waits until `count` samples were recorded, at most 10 s.
  bool wait_for(std::size_t count);
  std::vector<float> from(std::size_t at);

 private:
  std::shared_ptr<platform::audio::AudioHost> host_;
  std::unique_ptr<platform::audio::InputStream> stream_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<float> samples_;
};

// Which of two tones each 10 ms window of `samples` (at `rate`) clearly holds: `Low` or `High` when
// that tone is above `floor` and at least 1.5 times as strong as the other; windows that hold
// neither are left out. Underrun gaps of a loaded machine only leave windows out.
enum class Tone { Low, High };
std::vector<Tone> tone_windows(const std::vector<float>& samples, std::uint32_t rate, double low_hz, double high_hz,
                               double floor = 0.02);

}  // namespace parlino::test
