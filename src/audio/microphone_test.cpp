/*
 * Holds the state of the microphone test behind one mutex and renders it as JSON. The presence of
 * the meter is what marks the test as running: a start installs it, snapshots read the level
 * through it, and a stop drops it. An error stays visible after a stop until the next start clears
 * it.
 */
#include "audio/microphone_test.h"

#include <algorithm>

namespace parlino::audio::microphone_test {

nlohmann::ordered_json to_json(const MicrophoneTestSnapshot& s) {
  nlohmann::ordered_json j;
  if (s.error_descriptor) {
    nlohmann::json descriptor = *s.error_descriptor;
    j["error_descriptor"] = descriptor;
  } else {
    j["error_descriptor"] = nullptr;
  }
  j["active"] = s.active;
  j["level"] = s.level;
  j["device"] = s.device;
  if (s.error)
    j["error"] = *s.error;
  else
    j["error"] = nullptr;
  return j;
}

void MicrophoneTestState::start(std::shared_ptr<AudioMeter> meter, std::string device, Instant now) {
  std::lock_guard lock(mutex_);
  meter_ = std::move(meter);
  device_ = std::move(device);
  error_.reset();
  last_seen_ = now;
}

void MicrophoneTestState::stop(std::optional<locale::LocalizedMessage> error) {
  std::lock_guard lock(mutex_);
  meter_.reset();
  error_ = std::move(error);
  last_seen_.reset();
}

MicrophoneTestSnapshot MicrophoneTestState::snapshot(Instant now) {
  std::lock_guard lock(mutex_);
  last_seen_ = now;
  MicrophoneTestSnapshot s;
  s.error_descriptor = error_;
  s.active = meter_ != nullptr;
  // The meter counts in thousandths, so a stored 250 becomes 0.25; the cap keeps the result within
  // 0..1.
  s.level = meter_ ? static_cast<float>(std::min<std::uint32_t>(meter_->level(), 1000)) / 1000.0f : 0.0f;
  s.device = device_;
  if (error_) s.error = error_->text();
  return s;
}

bool MicrophoneTestState::abandoned(Instant now) const {
  std::lock_guard lock(mutex_);
  // A test seen exactly 3 s ago is not abandoned yet.
  return !last_seen_ || now - *last_seen_ > std::chrono::seconds(3);
}

bool MicrophoneTestState::running() const {
  std::lock_guard lock(mutex_);
  return meter_ != nullptr;
}

}  // namespace parlino::audio::microphone_test
