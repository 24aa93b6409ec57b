// The microphone test of the settings: the control messages from the shell to the dictation
// controller, and the test's shared state that the commands answer from.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "audio/levels.h"
#include "core/channel.h"
#include "locale/message.h"

namespace parlino::audio::microphone_test {

class MicrophoneTestState;

struct SwitchMicrophone {
  std::optional<std::string> device;  // none: the system default
};
struct StartTest {
  std::uint64_t account_revision;
  // Answered with none when the test started. (Held by pointer: channel values are reassigned.)
  std::unique_ptr<rt::OneshotSender<std::optional<locale::LocalizedMessage>>> reply;
  std::shared_ptr<MicrophoneTestState> state;
};
struct StopTest {
  std::unique_ptr<rt::OneshotSender<std::monostate>> reply;  // null: nobody waits
};
using AudioControl = std::variant<SwitchMicrophone, StartTest, StopTest>;

struct MicrophoneTestSnapshot {
  std::optional<locale::LocalizedMessage> error_descriptor;
  bool active = false;
  float level = 0.0f;
  std::string device;
  std::optional<std::string> error;
};
// The keys in order: error_descriptor, active, level, device, error.
nlohmann::ordered_json to_json(const MicrophoneTestSnapshot& s);

class MicrophoneTestState {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  void start(std::shared_ptr<AudioMeter> meter, std::string device, Instant now = std::chrono::steady_clock::now());
  void stop(std::optional<locale::LocalizedMessage> error);
  // Also a sign of life of the page: `last_seen` becomes now.
  MicrophoneTestSnapshot snapshot(Instant now = std::chrono::steady_clock::now());
  // No sign of life for more than 3 s (or none at all).
  bool abandoned(Instant now) const;
  bool running() const;

 private:
  mutable std::mutex mutex_;
  std::string device_;
  std::optional<locale::LocalizedMessage> error_;
  std::optional<Instant> last_seen_;
  std::shared_ptr<AudioMeter> meter_;
};

}  // namespace parlino::audio::microphone_test
