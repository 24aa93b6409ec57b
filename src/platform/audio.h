// Audio facilities: input devices and their capture streams, device-change notification, the
// default output's mute, and the microphone authorisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace parlino::platform::audio {

// Interleaved sample formats a device may deliver. 24-bit values sit in 4-byte containers.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };
std::string_view display_name(SampleFormat format);  // "i16", "f32" ...
std::size_t sample_bytes(SampleFormat format);

// The fourteen kinds of stream and device errors, in the layer's own order.
enum class ErrorKind {
  DeviceBusy,
  DeviceChanged,
  DeviceUnavailable,
  HostUnavailable,
  InvalidInput,
  PermissionDenied,
  RealtimeDenied,
  ResourceExhausted,
  StreamInvalidated,
  UnsupportedConfig,
  UnsupportedOperation,
  BufferDiscontinuity,
  BackendError,
  Other,
};
inline constexpr std::size_t kErrorKindCount = 14;
std::string_view kind_name(ErrorKind kind);         // "device_busy" ... "other"
std::string_view kind_description(ErrorKind kind);  // display text of an error without a message
// The class label that marks these errors in logs.
inline constexpr std::string_view kErrorClass = "audio";

// A typed error of the audio layer (stream errors and failed device operations).
struct AudioError {
  ErrorKind kind;
  std::optional<std::string> message;
};
std::string display_text(const AudioError& e);

struct InputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// Called on the layer's I/O thread with one device buffer: `len` interleaved samples of the
// stream's format.
using DataCallback = std::function<void(const void* samples, std::size_t len)>;
using ErrorCallback = std::function<void(const AudioError& error)>;

// An open input stream; destroying it closes the device. Built paused.
class InputStream {
 public:
  virtual ~InputStream() = default;
  [[nodiscard]] virtual Result<void> play() = 0;
  [[nodiscard]] virtual Result<void> pause() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual bool supports_input() const = 0;
  [[nodiscard]] virtual Result<std::string> name() const = 0;
  [[nodiscard]] virtual Result<std::string> id() const = 0;
  [[nodiscard]] virtual Result<InputConfig> default_input_config() const = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                                              DataCallback data,
                                                                              ErrorCallback error) const = 0;
};

enum class ChangeProperty { Devices, DefaultInput };

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Every device in the host's order (input or not).
  [[nodiscard]] virtual Result<std::vector<std::shared_ptr<InputDevice>>> devices() = 0;
  // Null when there is no default input device; an error when the host cannot be asked.
  [[nodiscard]] virtual Result<std::shared_ptr<InputDevice>> default_input_device() = 0;
  // Registers a listener for changes of one property, called on a thread of the layer; false when
  // the registration failed. Listeners stay for the life of the host; a host whose server went
  // away calls each once then, and again once it watches anew.
  virtual bool add_change_listener(ChangeProperty property, std::function<void()> listener) = 0;
  // Whether changes are watched now: false before the first listener and while the server is away.
  virtual bool watching() const = 0;
};

// The default output device's mute, for the output-mute helper.
class OutputMute {
 public:
  virtual ~OutputMute() = default;
  // The default output's id; 0 when there is none.
  [[nodiscard]] virtual Result<std::uint32_t> default_output() = 0;
  // The device's identity; none when the device is gone.
  [[nodiscard]] virtual Result<std::optional<std::string>> device_uid(std::uint32_t device) = 0;
  // The output with this identity; none when there is no such output.
  [[nodiscard]] virtual Result<std::optional<std::uint32_t>> device_with_uid(const std::string& uid) = 0;
  [[nodiscard]] virtual Result<bool> muted(std::uint32_t device) = 0;
  [[nodiscard]] virtual Result<void> set_muted(std::uint32_t device, bool muted) = 0;
  // Calls `listener` on a thread of the layer whenever the default output changes.
  [[nodiscard]] virtual Result<void> watch_default_output(std::function<void()> listener) = 0;
  virtual void unwatch_default_output() = 0;
};

// The microphone authorisation of the system.
class MicrophoneAuthorizer {
 public:
  virtual ~MicrophoneAuthorizer() = default;
  // The raw status (0 not determined, 1 restricted, 2 denied, 3 authorised); none when the
  // audio media type is absent.
  virtual std::optional<int> raw_status() = 0;
  virtual bool media_type_available() = 0;
  // The usage description the system prompt shows; none when absent.
  virtual std::optional<std::string> usage_description() = 0;
  // Asks for access. `completion` runs at most once, on a thread of the layer's choosing; the
  // layer may also drop it uncalled or keep it forever.
  virtual void request_access(std::move_only_function<void()> completion) = 0;
};

// The process-wide services: the PulseAudio backends unless others were installed.
std::shared_ptr<AudioHost> audio_host();
void install_audio_host(std::shared_ptr<AudioHost> host);
std::shared_ptr<OutputMute> output_mute();
void install_output_mute(std::shared_ptr<OutputMute> mute);
std::shared_ptr<MicrophoneAuthorizer> microphone_authorizer();
void install_microphone_authorizer(std::shared_ptr<MicrophoneAuthorizer> authorizer);

}  // namespace parlino::platform::audio
