#include "platform/sim/audio.h"

#include <thread>

namespace parlino::platform::sim {

namespace pa = audio;

// ---- streams ----

SimStreamState::SimStreamState(std::string id, pa::InputConfig c, pa::DataCallback d, pa::ErrorCallback e)
    : device_id(std::move(id)), config(c), data_(std::move(d)), error_(std::move(e)) {}

bool SimStreamState::feed_bytes(std::span<const std::byte> bytes) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !playing_) return false;
  }
  std::size_t len = bytes.size() / pa::sample_bytes(config.format);
  // The buffer is copied so that its alignment suits every sample type.
  std::vector<std::uint64_t> aligned((bytes.size() + 7) / 8);
  if (!bytes.empty()) std::memcpy(aligned.data(), bytes.data(), bytes.size());
  bool delivered = false;
  std::thread io([&] {
    std::lock_guard lock(mutex_);
    if (closed_ || !playing_) return;
    data_(aligned.data(), len);
    delivered = true;
  });
  io.join();
  return delivered;
}

bool SimStreamState::report(pa::AudioError error) {
  bool delivered = false;
  std::thread io([&] {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    error_(error);
    delivered = true;
  });
  io.join();
  return delivered;
}

bool SimStreamState::playing() const {
  std::lock_guard lock(mutex_);
  return playing_;
}
bool SimStreamState::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}
int SimStreamState::play_calls() const {
  std::lock_guard lock(mutex_);
  return play_calls_;
}
int SimStreamState::pause_calls() const {
  std::lock_guard lock(mutex_);
  return pause_calls_;
}
void SimStreamState::fail_play(bool fail) {
  std::lock_guard lock(mutex_);
  play_fails_ = fail;
}
void SimStreamState::fail_pause(bool fail) {
  std::lock_guard lock(mutex_);
  pause_fails_ = fail;
}
void SimStreamState::hold_pause(bool hold) {
  {
    std::lock_guard lock(mutex_);
    pause_held_ = hold;
  }
  pause_released_.notify_all();
}

class SimStream final : public pa::InputStream {
 public:
  explicit SimStream(std::shared_ptr<SimStreamState> s) : state_(std::move(s)) {}
  ~SimStream() override {
    std::lock_guard lock(state_->mutex_);
    state_->closed_ = true;
    state_->playing_ = false;
    state_->data_ = nullptr;
    state_->error_ = nullptr;
  }
  Result<void> play() override {
    std::lock_guard lock(state_->mutex_);
    ++state_->play_calls_;
    if (state_->play_fails_) return fail(pa::AudioError{pa::ErrorKind::DeviceUnavailable, "the device refused to play"});
    state_->playing_ = true;
    return {};
  }
  Result<void> pause() override {
    std::unique_lock lock(state_->mutex_);
    ++state_->pause_calls_;
    state_->pause_released_.wait(lock, [&] { return !state_->pause_held_; });
    if (state_->pause_fails_) return fail(pa::AudioError{pa::ErrorKind::BackendError, "the device refused to pause"});
    state_->playing_ = false;
    return {};
  }

 private:
  std::shared_ptr<SimStreamState> state_;
};

// ---- devices ----

class SimInputDevice final : public pa::InputDevice {
 public:
  SimInputDevice(std::shared_ptr<SimAudioHost> host, std::string id) : host_(std::move(host)), id_(std::move(id)) {}

  bool supports_input() const override {
    auto s = host_->spec(id_);
    return s && s->input;
  }
  Result<std::string> name() const override {
    auto s = host_->spec(id_);
    if (!s) return fail(pa::AudioError{pa::ErrorKind::DeviceUnavailable, std::nullopt});
    if (!s->name) return fail(pa::AudioError{pa::ErrorKind::BackendError, "the device description is unreadable"});
    return *s->name;
  }
  Result<std::string> id() const override {
    host_->record_query();
    auto s = host_->spec(id_);
    if (!s) return fail(pa::AudioError{pa::ErrorKind::DeviceUnavailable, std::nullopt});
    if (s->id_fails) return fail(pa::AudioError{pa::ErrorKind::BackendError, "the device identifier is unreadable"});
    return s->id;
  }
  Result<pa::InputConfig> default_input_config() const override {
    host_->record_query();
    auto s = host_->spec(id_);
    if (!s) return fail(pa::AudioError{pa::ErrorKind::DeviceUnavailable, std::nullopt});
    if (s->config_fails) return fail(pa::AudioError{pa::ErrorKind::UnsupportedConfig, std::nullopt});
    return s->config;
  }
  Result<std::unique_ptr<pa::InputStream>> build_input_stream(const pa::InputConfig& config, pa::DataCallback data,
                                                               pa::ErrorCallback error) const override {
    auto s = host_->spec(id_);
    if (!s) return fail(pa::AudioError{pa::ErrorKind::DeviceUnavailable, std::nullopt});
    if (s->build_fails) return fail(pa::AudioError{pa::ErrorKind::DeviceBusy, std::nullopt});
    auto state = std::shared_ptr<SimStreamState>(new SimStreamState(id_, config, std::move(data), std::move(error)));
    host_->record_stream(state);
    return std::unique_ptr<pa::InputStream>(std::make_unique<SimStream>(state));
  }

 private:
  std::shared_ptr<SimAudioHost> host_;
  std::string id_;
};

// ---- host ----

Result<std::vector<std::shared_ptr<pa::InputDevice>>> SimAudioHost::devices() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    if (enumeration_fails_) return fail(pa::AudioError{pa::ErrorKind::HostUnavailable, std::nullopt});
    for (const auto& d : devices_) ids.push_back(d.id);
  }
  std::vector<std::shared_ptr<pa::InputDevice>> out;
  for (auto& id : ids) out.push_back(std::make_shared<SimInputDevice>(shared_from_this(), std::move(id)));
  return out;
}

Result<std::shared_ptr<pa::InputDevice>> SimAudioHost::default_input_device() {
  std::optional<std::string> id;
  {
    std::lock_guard lock(mutex_);
    id = default_;
  }
  if (!id) return std::shared_ptr<pa::InputDevice>();
  return std::shared_ptr<pa::InputDevice>(std::make_shared<SimInputDevice>(shared_from_this(), *id));
}

bool SimAudioHost::watching() const {
  std::lock_guard lock(mutex_);
  return !listeners_.empty();
}

bool SimAudioHost::add_change_listener(pa::ChangeProperty property, std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  ++registrations_;
  if (listener_fails_[property]) return false;
  listeners_.emplace(property, std::move(listener));
  return true;
}

void SimAudioHost::add_device(SimDeviceSpec spec) {
  std::lock_guard lock(mutex_);
  devices_.push_back(std::move(spec));
}
void SimAudioHost::remove_device(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::erase_if(devices_, [&](const SimDeviceSpec& d) { return d.id == id; });
  if (default_ == id) default_.reset();
}
void SimAudioHost::set_default(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  default_ = std::move(id);
}
void SimAudioHost::fail_enumeration(bool fail) {
  std::lock_guard lock(mutex_);
  enumeration_fails_ = fail;
}
void SimAudioHost::fail_listener(pa::ChangeProperty property, bool fail) {
  std::lock_guard lock(mutex_);
  listener_fails_[property] = fail;
}
void SimAudioHost::notify(pa::ChangeProperty property) {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mutex_);
    auto [first, last] = listeners_.equal_range(property);
    for (auto it = first; it != last; ++it) run.push_back(it->second);
  }
  std::thread notifier([&] {
    for (auto& l : run) l();
  });
  notifier.join();
}
int SimAudioHost::listener_registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}
std::vector<std::shared_ptr<SimStreamState>> SimAudioHost::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}
std::shared_ptr<SimStreamState> SimAudioHost::last_stream() const {
  std::lock_guard lock(mutex_);
  return streams_.empty() ? nullptr : streams_.back();
}
int SimAudioHost::device_queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}
void SimAudioHost::record_stream(std::shared_ptr<SimStreamState> stream) {
  std::lock_guard lock(mutex_);
  streams_.push_back(std::move(stream));
}
void SimAudioHost::record_query() {
  std::lock_guard lock(mutex_);
  ++queries_;
}
std::optional<SimDeviceSpec> SimAudioHost::spec(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& d : devices_)
    if (d.id == id) return d;
  return std::nullopt;
}

// ---- output mute ----

Result<std::uint32_t> SimOutputMute::default_output() {
  std::lock_guard lock(mutex_);
  return default_;
}
Result<std::optional<std::string>> SimOutputMute::device_uid(std::uint32_t device) {
  std::lock_guard lock(mutex_);
  auto it = outputs_.find(device);
  if (it == outputs_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second.uid);
}
Result<std::optional<std::uint32_t>> SimOutputMute::device_with_uid(const std::string& uid) {
  std::lock_guard lock(mutex_);
  for (const auto& [id, output] : outputs_)
    if (output.uid == uid) return std::optional<std::uint32_t>(id);
  return std::optional<std::uint32_t>();
}
Result<bool> SimOutputMute::muted(std::uint32_t device) {
  std::lock_guard lock(mutex_);
  auto it = outputs_.find(device);
  if (it == outputs_.end()) return fail("the output device is gone");
  return it->second.muted;
}
Result<void> SimOutputMute::set_muted(std::uint32_t device, bool muted) {
  std::lock_guard lock(mutex_);
  auto it = outputs_.find(device);
  if (set_fails_ || it == outputs_.end()) return fail("the output mute cannot be set");
  it->second.muted = muted;
  ++changes_;
  return {};
}
Result<void> SimOutputMute::watch_default_output(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  if (watch_fails_) return fail("the default output cannot be watched");
  listener_ = std::move(listener);
  return {};
}
void SimOutputMute::unwatch_default_output() {
  std::lock_guard lock(mutex_);
  listener_ = nullptr;
}
void SimOutputMute::add_output(std::uint32_t id, std::string uid, bool muted) {
  std::lock_guard lock(mutex_);
  outputs_[id] = Device{std::move(uid), muted};
  if (default_ == 0) default_ = id;
}
void SimOutputMute::remove_output(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  outputs_.erase(id);
}
void SimOutputMute::switch_default(std::uint32_t id) {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    default_ = id;
    listener = listener_;
  }
  if (listener) listener();
}
void SimOutputMute::user_set_muted(std::uint32_t id, bool muted) {
  std::lock_guard lock(mutex_);
  outputs_[id].muted = muted;
}
void SimOutputMute::fail_set_muted(bool fail) {
  std::lock_guard lock(mutex_);
  set_fails_ = fail;
}
void SimOutputMute::fail_watch(bool fail) {
  std::lock_guard lock(mutex_);
  watch_fails_ = fail;
}
std::optional<SimOutputMute::Device> SimOutputMute::output(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = outputs_.find(id);
  if (it == outputs_.end()) return std::nullopt;
  return it->second;
}
int SimOutputMute::mute_changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

// ---- microphone authorisation ----

std::optional<int> SimMicrophoneAuthorizer::raw_status() {
  std::lock_guard lock(mutex_);
  if (!media_) return std::nullopt;
  return status_;
}
bool SimMicrophoneAuthorizer::media_type_available() {
  std::lock_guard lock(mutex_);
  return media_;
}
std::optional<std::string> SimMicrophoneAuthorizer::usage_description() {
  std::lock_guard lock(mutex_);
  return usage_;
}
void SimMicrophoneAuthorizer::request_access(std::move_only_function<void()> completion) {
  Answer answer;
  {
    std::lock_guard lock(mutex_);
    ++requests_;
    answer = answer_;
    if (answer == Answer::Grant) status_ = 3;
    if (answer == Answer::Deny) status_ = 2;
    if (answer == Answer::Never) {
      pending_.push_back(std::move(completion));
      return;
    }
  }
  std::thread system([answer, c = std::move(completion)]() mutable {
    if (answer != Answer::Drop) c();
  });
  system.join();
}
void SimMicrophoneAuthorizer::set_status(std::optional<int> raw) {
  std::lock_guard lock(mutex_);
  status_ = raw;
}
void SimMicrophoneAuthorizer::set_media_type_available(bool available) {
  std::lock_guard lock(mutex_);
  media_ = available;
}
void SimMicrophoneAuthorizer::set_usage_description(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  usage_ = std::move(text);
}
void SimMicrophoneAuthorizer::answer_with(Answer answer) {
  std::lock_guard lock(mutex_);
  answer_ = answer;
}
void SimMicrophoneAuthorizer::complete_pending(int raw_status) {
  std::vector<std::move_only_function<void()>> pending;
  {
    std::lock_guard lock(mutex_);
    status_ = raw_status;
    pending.swap(pending_);
  }
  for (auto& c : pending) c();
}
int SimMicrophoneAuthorizer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace parlino::platform::sim
