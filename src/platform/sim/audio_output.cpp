/*
 * Hands out the default device from a list of scripted specs, builds streams on it and runs their
 * callbacks on demand. A device registers each stream with the host and gets back a list index;
 * the playback holds that index, so play, pause and destruction become flag changes on the host's
 * entry. pump and break_stream pick the newest suitable entry under the lock and call its callback
 * after releasing it. Entries are not erased, because that would shift the indexes that playbacks
 * hold.
 */
#include "platform/sim/audio_output.h"

#include <cstring>

namespace parlino::platform::sim {

namespace {


class SimPlayback final : public audio::OutputStream {
 public:
  SimPlayback(std::shared_ptr<SimOutputHost> host, std::size_t index, bool play_fails)
      : host_(std::move(host)), index_(index), play_fails_(play_fails) {}
  // The entry stays in the host's list, marked closed: streams() still shows it, while pump and
  // break_stream pass over it.
  ~SimPlayback() override { host_->close(index_); }
  Result<void> play() override {
    if (play_fails_) return fail(audio::AudioError{audio::ErrorKind::DeviceUnavailable, "the simulated output refused to play"});
    host_->set_playing(index_, true);
    return {};
  }
  Result<void> pause() override {
    host_->set_playing(index_, false);
    return {};
  }

 private:
  // Shared ownership keeps the host alive until the destructor has called close.
  std::shared_ptr<SimOutputHost> host_;
  std::size_t index_;
  bool play_fails_;
};

class SimOutputDevice final : public audio::OutputDevice {
 public:
  // The device works on its own copy of the spec, taken when the default was looked up.
  SimOutputDevice(std::shared_ptr<SimOutputHost> host, SimOutputSpec spec) : host_(std::move(host)), spec_(std::move(spec)) {}
  Result<std::string> name() const override { return spec_.name; }
  Result<std::string> id() const override { return spec_.id; }
  Result<audio::OutputConfig> default_output_config() const override {
    audio::OutputConfig config{spec_.channels, spec_.sample_rate, std::nullopt, std::string(audio::display_name(spec_.format))};
    // Only the three formats pump can convert are set here; another one is told by its display
    // name alone.
    if (spec_.format == audio::SampleFormat::F32 || spec_.format == audio::SampleFormat::I16 ||
        spec_.format == audio::SampleFormat::U16)
      config.format = spec_.format;
    return config;
  }
  Result<std::unique_ptr<audio::OutputStream>> build_output_stream(const audio::OutputConfig& config, audio::SampleFormat format,
                                                                std::optional<std::uint32_t> buffer_frames,
                                                                audio::OutputCallback data,
                                                                audio::ErrorCallback error) const override {
    // Presence counts, not the value: with fixed_buffer_fails a request for 512 frames is refused,
    // and the same request with nullopt gets a stream.
    if (spec_.build_fails || (buffer_frames && spec_.fixed_buffer_fails))
      return fail(audio::AudioError{audio::ErrorKind::UnsupportedConfig, "the simulated output refused the stream"});
    // Channels and format come from the request, not from the spec, and pump sizes its buffer by
    // them.
    auto index = host_->add_stream(
        SimOutputStream{spec_.id, format, config.channels, buffer_frames, std::move(data), std::move(error)});
    return std::unique_ptr<audio::OutputStream>(std::make_unique<SimPlayback>(host_, index, spec_.play_fails));
  }

 private:
  std::shared_ptr<SimOutputHost> host_;
  SimOutputSpec spec_;
};

}  // namespace

// Null when no default is set or no device has its id. The id is looked up at each call, so
// set_default may come before add_device. The host must be owned by a shared_ptr for
// shared_from_this to work.
std::shared_ptr<audio::OutputDevice> SimOutputHost::default_output_device() {
  std::lock_guard lock(mutex_);
  if (!default_) return nullptr;
  for (const auto& d : devices_)
    if (d.id == *default_) return std::make_shared<SimOutputDevice>(shared_from_this(), d);
  return nullptr;
}

void SimOutputHost::add_device(SimOutputSpec spec) {
  std::lock_guard lock(mutex_);
  devices_.push_back(std::move(spec));
}

Result<void> SimOutputHost::watch_default_output(std::function<void(bool lost)> changed) {
  std::lock_guard lock(watch_mutex_);
  watch_ = std::move(changed);
  return {};
}

void SimOutputHost::unwatch_default_output() {
  std::lock_guard lock(watch_mutex_);
  watch_ = nullptr;
}

void SimOutputHost::set_default(std::optional<std::string> id) {
  {
    std::lock_guard lock(mutex_);
    default_ = std::move(id);
  }
  // mutex_ is already released, so the watch may call default_output_device without a deadlock. It
  // must not call unwatch_default_output, which takes the lock held here.
  std::lock_guard lock(watch_mutex_);
  if (watch_) watch_(false);
}

std::optional<SimOutputSpec> SimOutputHost::spec(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& d : devices_)
    if (d.id == id) return d;
  return std::nullopt;
}

std::size_t SimOutputHost::add_stream(SimOutputStream stream) {
  std::lock_guard lock(mutex_);
  streams_.push_back(std::make_shared<SimOutputStream>(std::move(stream)));
  return streams_.size() - 1;
}

// The index must be one that add_stream returned.
void SimOutputHost::set_playing(std::size_t index, bool playing) {
  std::lock_guard lock(mutex_);
  streams_[index]->playing = playing;
}

void SimOutputHost::close(std::size_t index) {
  std::lock_guard lock(mutex_);
  streams_[index]->closed = true;
}

std::optional<std::vector<float>> SimOutputHost::pump(std::size_t frames) {
  std::shared_ptr<SimOutputStream> stream;
  {
    std::lock_guard lock(mutex_);
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it)
      if (!(*it)->closed && (*it)->playing) {
        // The shared pointer keeps the stream valid once the lock is gone, so the data callback
        // can call back into the host.
        stream = *it;
        break;
      }
  }
  if (!stream) return std::nullopt;
  // Counts samples, not frames: 480 frames of 2 channels make 960.
  const std::size_t len = frames * stream->channels;
  std::vector<float> out(len);
  switch (stream->format) {
    case audio::SampleFormat::F32: stream->data(out.data(), len); break;
    case audio::SampleFormat::I16: {
      std::vector<std::int16_t> raw(len);
      stream->data(raw.data(), len);
      // Maps -32768 to -1.0 and 16384 to 0.5; 32767 stays just below 1.0.
      for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<float>(raw[i]) / 32768.0f;
      break;
    }
    case audio::SampleFormat::U16: {
      std::vector<std::uint16_t> raw(len);
      stream->data(raw.data(), len);
      // Unsigned silence is 32768, so it is taken off first: 0 gives -1.0, 32768 gives 0.0 and
      // 49152 gives 0.5.
      for (std::size_t i = 0; i < len; ++i) out[i] = (static_cast<float>(raw[i]) - 32768.0f) / 32768.0f;
      break;
    }
    default: return std::nullopt;
  }
  return out;
}

// A paused stream qualifies too, unlike in pump. Its flags stay as they are, so a second call
// reports on the same stream until its playback is destroyed.
bool SimOutputHost::break_stream() {
  std::shared_ptr<SimOutputStream> stream;
  {
    std::lock_guard lock(mutex_);
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it)
      if (!(*it)->closed) {
        stream = *it;
        break;
      }
  }
  if (!stream) return false;
  stream->error(audio::AudioError{audio::ErrorKind::DeviceUnavailable, "the simulated output broke"});
  return true;
}

std::vector<SimOutputStream> SimOutputHost::streams() const {
  std::lock_guard lock(mutex_);
  std::vector<SimOutputStream> out;
  for (const auto& s : streams_) out.push_back(*s);
  return out;
}

}  // namespace parlino::platform::sim
