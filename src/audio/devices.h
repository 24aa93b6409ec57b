// Input devices by name, and the device-change watch whose counter tells the engine that its
// open stream must be verified.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/audio.h"

namespace parlino::audio {

// The device's name, or an error with the context "failed to read the microphone device name".
[[nodiscard]] Result<std::string> microphone_device_name(const platform::audio::InputDevice& device);
// The first input device whose name equals `name` ignoring ASCII case; devices whose name cannot
// be read are skipped.
std::shared_ptr<platform::audio::InputDevice> find_device_by_name(
    const std::vector<std::shared_ptr<platform::audio::InputDevice>>& devices, std::string_view name);

// The change watch of one host: registered on first use, never removed.
class DeviceWatch {
 public:
  explicit DeviceWatch(std::shared_ptr<platform::audio::AudioHost> host) : host_(std::move(host)) {}
  // Whether both change listeners run now; the first call registers them.
  bool available();
  std::uint64_t generation() const { return generation_->load(); }

 private:
  std::shared_ptr<platform::audio::AudioHost> host_;
  std::once_flag once_;
  bool started_ = false;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The process's audio host (the installed platform host) with its change watch.
struct InputHost {
  explicit InputHost(std::shared_ptr<platform::audio::AudioHost> h) : host(h), watch(std::move(h)) {}
  std::shared_ptr<platform::audio::AudioHost> host;
  DeviceWatch watch;
};
std::shared_ptr<InputHost> input_host();

// The input device names, sorted by bytes and without duplicates; may be empty.
[[nodiscard]] Result<std::vector<std::string>> input_device_names();

}  // namespace parlino::audio
