// Simulated audio: scripted input devices whose streams are fed by the test on a thread of their
// own, a scripted default output with its mute, and a scripted microphone authorisation.
#pragma once

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace parlino::platform::sim {

struct SimDeviceSpec {
  std::string id;
  std::optional<std::string> name;  // none: the name cannot be read
  audio::InputConfig config{1, 16000, audio::SampleFormat::I16};
  bool input = true;
  bool id_fails = false;
  bool config_fails = false;
  bool build_fails = false;
};

// The shared state of one opened stream; the stream object owns the device until destroyed.
class SimStreamState {
 public:
  // Delivers one buffer of interleaved samples (the stream's format) from a thread of its own and
  // waits for the callback to return; false when the stream is closed or not playing.
  bool feed_bytes(std::span<const std::byte> bytes);
  template <class T>
  bool feed(std::span<const T> samples) {
    return feed_bytes(std::as_bytes(samples));
  }
  // Reports a stream error from a thread of its own; false when the stream is closed.
  bool report(audio::AudioError error);

  bool playing() const;
  bool closed() const;
  int play_calls() const;
  int pause_calls() const;
  void fail_play(bool fail);
  void fail_pause(bool fail);
  // While held, pause() waits (on the caller's thread) until released.
  void hold_pause(bool hold);

  const std::string device_id;
  const audio::InputConfig config;

 private:
  friend class SimStream;
  friend class SimInputDevice;
  SimStreamState(std::string id, audio::InputConfig c, audio::DataCallback d, audio::ErrorCallback e);

  mutable std::mutex mutex_;
  audio::DataCallback data_;
  audio::ErrorCallback error_;
  bool playing_ = false;
  bool closed_ = false;
  bool play_fails_ = false;
  bool pause_fails_ = false;
  bool pause_held_ = false;
  std::condition_variable pause_released_;
  int play_calls_ = 0;
  int pause_calls_ = 0;
};

class SimAudioHost final : public audio::AudioHost, public std::enable_shared_from_this<SimAudioHost> {
 public:
  [[nodiscard]] Result<std::vector<std::shared_ptr<audio::InputDevice>>> devices() override;
  [[nodiscard]] Result<std::shared_ptr<audio::InputDevice>> default_input_device() override;
  bool add_change_listener(audio::ChangeProperty property, std::function<void()> listener) override;
  bool watching() const override;

  void add_device(SimDeviceSpec spec);
  void remove_device(const std::string& id);
  void set_default(std::optional<std::string> id);
  void fail_enumeration(bool fail);
  void fail_listener(audio::ChangeProperty property, bool fail);
  // Runs the listeners of a property, as the system would on a change.
  void notify(audio::ChangeProperty property);
  int listener_registrations() const;

  // Streams opened so far, oldest first.
  std::vector<std::shared_ptr<SimStreamState>> streams() const;
  std::shared_ptr<SimStreamState> last_stream() const;
  int device_queries() const;  // id and config reads

  // Internal: a device records its streams and queries here.
  void record_stream(std::shared_ptr<SimStreamState> stream);
  void record_query();
  std::optional<SimDeviceSpec> spec(const std::string& id) const;

 private:
  mutable std::mutex mutex_;
  std::vector<SimDeviceSpec> devices_;
  std::optional<std::string> default_;
  bool enumeration_fails_ = false;
  std::map<audio::ChangeProperty, bool> listener_fails_;
  std::multimap<audio::ChangeProperty, std::function<void()>> listeners_;
  int registrations_ = 0;
  int queries_ = 0;
  std::vector<std::shared_ptr<SimStreamState>> streams_;
};

// Outputs with a mute each; the user can mute and switch the default output.
class SimOutputMute final : public audio::OutputMute {
 public:
  struct Device {
    std::string uid;
    bool muted = false;
  };

  [[nodiscard]] Result<std::uint32_t> default_output() override;
  [[nodiscard]] Result<std::optional<std::string>> device_uid(std::uint32_t device) override;
  [[nodiscard]] Result<std::optional<std::uint32_t>> device_with_uid(const std::string& uid) override;
  [[nodiscard]] Result<bool> muted(std::uint32_t device) override;
  [[nodiscard]] Result<void> set_muted(std::uint32_t device, bool muted) override;
  [[nodiscard]] Result<void> watch_default_output(std::function<void()> listener) override;
  void unwatch_default_output() override;

  void add_output(std::uint32_t id, std::string uid, bool muted = false);
  void remove_output(std::uint32_t id);
  // Switches the default output and runs the listener.
  void switch_default(std::uint32_t id);
  void user_set_muted(std::uint32_t id, bool muted);
  void fail_set_muted(bool fail);
  void fail_watch(bool fail);
  std::optional<Device> output(std::uint32_t id) const;
  int mute_changes() const;  // successful set_muted calls

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Device> outputs_;
  std::uint32_t default_ = 0;
  std::function<void()> listener_;
  bool set_fails_ = false;
  bool watch_fails_ = false;
  int changes_ = 0;
};

// The microphone authorisation as a test scripts it.
class SimMicrophoneAuthorizer final : public audio::MicrophoneAuthorizer {
 public:
  enum class Answer { Grant, Deny, LeaveUndetermined, Drop, Never };

  std::optional<int> raw_status() override;
  bool media_type_available() override;
  std::optional<std::string> usage_description() override;
  void request_access(std::move_only_function<void()> completion) override;

  void set_status(std::optional<int> raw);
  void set_media_type_available(bool available);
  void set_usage_description(std::optional<std::string> text);
  // How the next requests are answered (at once, on a thread of its own).
  void answer_with(Answer answer);
  // Answers a request kept by Answer::Never: sets the status and runs its completion.
  void complete_pending(int raw_status);
  int requests() const;

 private:
  mutable std::mutex mutex_;
  std::optional<int> status_ = 3;
  bool media_ = true;
  std::optional<std::string> usage_ = "Parlino turns your speech into text.";
  Answer answer_ = Answer::Grant;
  int requests_ = 0;
  std::vector<std::move_only_function<void()>> pending_;
};

}  // namespace parlino::platform::sim
