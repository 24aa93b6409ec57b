// The default audio output device and its playback streams, for short sounds the program plays
// itself. Streams are pulled: the layer calls the data callback on a thread of its own to fill
// each buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "platform/audio.h"

namespace parlino::platform::audio {

// A device's default output configuration. `format` is none when the layer's format is none of
// ours; `format_name` is the layer's own name of it either way.
struct OutputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::optional<SampleFormat> format;
  std::string format_name;
};

// Fills `len` interleaved samples of the stream's format; called on the layer's thread.
using OutputCallback = std::function<void(void* samples, std::size_t len)>;

// An open playback stream; destroying it closes it. Built paused. A paused stream asks for no
// samples and costs the sound server nothing; `play` resumes it where it stopped.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  [[nodiscard]] virtual Result<void> play() = 0;
  [[nodiscard]] virtual Result<void> pause() = 0;
};

class OutputDevice {
 public:
  virtual ~OutputDevice() = default;
  [[nodiscard]] virtual Result<std::string> name() const = 0;
  // The device's identity: it changes when another device becomes the default.
  [[nodiscard]] virtual Result<std::string> id() const = 0;
  [[nodiscard]] virtual Result<OutputConfig> default_output_config() const = 0;
  // A stream of `format` with the configuration's channels and rate; `buffer_frames` none leaves
  // the buffer size to the layer. `error` is called (any thread) when the stream breaks.
  [[nodiscard]] virtual Result<std::unique_ptr<OutputStream>> build_output_stream(
      const OutputConfig& config, SampleFormat format, std::optional<std::uint32_t> buffer_frames, OutputCallback data,
      ErrorCallback error) const = 0;
};

class OutputHost {
 public:
  virtual ~OutputHost() = default;
  // Null when there is no default output device or it cannot be asked.
  virtual std::shared_ptr<OutputDevice> default_output_device() = 0;
  // Follows the default output device: `changed` runs (on a thread of the host's) after it may
  // have changed, and with `lost` once the host can no longer tell (its server went away), which
  // ends the watch. One watch per host: a new one replaces the old. Fails when the host cannot
  // watch; the caller then asks on its own.
  [[nodiscard]] virtual Result<void> watch_default_output(std::function<void(bool lost)> changed) = 0;
  virtual void unwatch_default_output() = 0;
};

// The process-wide output host: PulseAudio unless another one was installed.
std::shared_ptr<OutputHost> output_host();
void install_output_host(std::shared_ptr<OutputHost> host);

}  // namespace parlino::platform::audio
