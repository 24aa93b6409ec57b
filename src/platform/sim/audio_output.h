// A simulated audio output: scripted devices, one of them the default, whose streams the test
// pumps by hand (each pump runs the stream's data callback once on the test's thread).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_output.h"

namespace parlino::platform::sim {

struct SimOutputSpec {
  std::string id;
  std::string name;
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;
  audio::SampleFormat format = audio::SampleFormat::F32;
  bool build_fails = false;
  bool play_fails = false;
  bool fixed_buffer_fails = false;  // a fixed buffer size is refused; the default one works
};

// One stream the host built.
struct SimOutputStream {
  std::string device_id;
  audio::SampleFormat format;
  std::uint16_t channels;
  std::optional<std::uint32_t> buffer_frames;
  audio::OutputCallback data;
  audio::ErrorCallback error;
  bool playing = false;  // played and not paused since
  bool closed = false;
};

class SimOutputHost final : public audio::OutputHost, public std::enable_shared_from_this<SimOutputHost> {
 public:
  std::shared_ptr<audio::OutputDevice> default_output_device() override;
  Result<void> watch_default_output(std::function<void(bool lost)> changed) override;
  void unwatch_default_output() override;

  void add_device(SimOutputSpec spec);
  // Tells the watch, if any.
  void set_default(std::optional<std::string> id);

  // Runs the data callback of the newest open, playing stream for `frames` frames and answers the
  // samples as floats (i16 and u16 scaled by 1/32768); none when no stream plays.
  std::optional<std::vector<float>> pump(std::size_t frames);
  // Reports an error on the newest open stream; false when there is none.
  bool break_stream();
  // Streams built so far, oldest first (copies).
  std::vector<SimOutputStream> streams() const;

  // Internal: the devices' hooks.
  std::optional<SimOutputSpec> spec(const std::string& id) const;
  std::size_t add_stream(SimOutputStream stream);
  void set_playing(std::size_t index, bool playing);
  void close(std::size_t index);

 private:
  mutable std::mutex mutex_;
  std::vector<SimOutputSpec> devices_;
  std::optional<std::string> default_;
  std::vector<std::shared_ptr<SimOutputStream>> streams_;
  std::mutex watch_mutex_;  // held while the watch runs, so an unwatch returns after it
  std::function<void(bool lost)> watch_;
};

}  // namespace parlino::platform::sim
