/*
 * Plays the recording start and stop cues and their preview through an output stream kept by a
 * background thread. Callers store a request in the atomics of `State` and wake the thread, which
 * resumes the stream; the audio callback then picks the request up in `next` and produces samples
 * until the sound ends. `maintain_stream` rebuilds the stream when the device changes or fails,
 * and `settle` pauses it after a quiet spell. `initialize` must run before a cue can be heard,
 * since it creates the player and then the thread; after `shutdown` the thread is not started
 * again.
 */
#include "voice_bar/recording_sound.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/log.h"
#include "platform/audio_output.h"
#include "voice_bar/capsule.h"

namespace parlino::voice_bar::recording_sound {

namespace {

namespace audio = platform::audio;

// The settings as set-up and the settings writer store them.
std::atomic<bool> config_enabled{true};
std::atomic<std::uint8_t> cue_volume{50};
// Set once by `initialize`, kept for the life of the process.
std::atomic<Player*> process_player{nullptr};

using Clock = std::chrono::steady_clock;
// While a sound plays the thread looks this often whether it has ended.
constexpr std::chrono::milliseconds kPlayingPoll{50};

// Keeps the player's output stream on the default device until stopped: it follows the host's
// change events, and asks each second while it has no stream or the host cannot watch. It resumes
// or pauses the stream when woken by a request and while it plays; stopping wakes and joins it.
class StreamThread {
 public:
  StreamThread() : thread_([this] { loop(); }) {}
  ~StreamThread() { stop(); }
  StreamThread(const StreamThread&) = delete;
  StreamThread& operator=(const StreamThread&) = delete;

  void wake() {
    {
      // Setting the flag under the mutex keeps a wake that falls between the loop's check and its
      // wait from being lost.
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    wake_.notify_one();
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Called by the host's watch; it leaves flags for the loop and does no stream work itself.
  // `lost` stays set until the next pass even if a later change reports false.
  void output_changed(bool lost) {
    {
      std::lock_guard lock(mutex_);
      output_changed_ = true;
      watch_lost_ = watch_lost_ || lost;
    }
    wake_.notify_one();
  }

  void loop() {
    Player& player = *process_player.load();
    std::optional<Clock::time_point> checked;
    std::shared_ptr<platform::audio::OutputHost> watched;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      // The flags are cleared before the work, so a request arriving during the pass ends the next
      // wait at once.
      woken_ = false;
      const bool changed = std::exchange(output_changed_, false);
      const bool lost = std::exchange(watch_lost_, false);
      // Stream work runs unlocked; otherwise `wake`, `stop` and the host's callback would block on
      // it.
      lock.unlock();
      // A lost watch also counts as a change, so the block below runs in this pass and tries to
      // watch again.
      if (lost && watched) {
        watched->unwatch_default_output();
        watched.reset();
      }
      const bool followed = watched && player.state().output_ready.load();
      // A failed resume or pause is repaired at once rather than at the next check.
      if (!checked || changed || player.state().stream_failed.load() ||
          (!followed && Clock::now() - *checked >= std::chrono::seconds(1))) {
        if (auto host = platform::audio::output_host()) {
          // Watched before the pass, so a change during it is not missed.
          if (host != watched) {
            if (watched) watched->unwatch_default_output();
            watched.reset();
            if (host->watch_default_output([this](bool gone) { output_changed(gone); })) watched = host;
          }
          player.maintain_stream(*host);
        }
        checked = Clock::now();
      }
      const bool playing = player.settle(Clock::now());
      const bool follows = watched && player.state().output_ready.load();
      lock.lock();
      std::optional<Clock::time_point> until;
      // With a watched host and a quiet stream there is no deadline and the thread sleeps until
      // notified; while a sound plays, the nearer of the two deadlines wins.
      if (!follows) until = *checked + std::chrono::seconds(1);
      if (playing) until = std::min(until.value_or(Clock::time_point::max()), Clock::now() + kPlayingPoll);
      const auto ready = [this] { return stopping_ || woken_ || output_changed_; };
      if (until) wake_.wait_until(lock, *until, ready);
      else wake_.wait(lock, ready);
    }
    // The watch callback takes this mutex, so it is released before the watch is ended.
    lock.unlock();
    if (watched) watched->unwatch_default_output();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool woken_ = false;
  bool output_changed_ = false;  // the host told of a change since the last pass
  bool watch_lost_ = false;      // ... and that its watch ended
  std::thread thread_;  // last: it starts once the rest exists
};

std::atomic<StreamThread*> stream_thread{nullptr};

// Little-endian: bytes 10 27 00 00 read as 0x2710, which is 10000. The caller makes sure four
// bytes remain.
std::uint32_t wav_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}
std::uint16_t wav_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
bool wav_tag_is(std::span<const std::uint8_t> b, std::size_t at, const char* tag) {
  return std::memcmp(b.data() + at, tag, 4) == 0;
}

[[noreturn]] void cue_die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// A cue that does not parse ends the process with the parser's message.
CueSound decode_or_die(std::span<const std::uint8_t> bytes) {
  auto sound = parse_wav(bytes);
  if (!sound) cue_die(sound.error().message());
  return std::move(*sound);
}

void clear_requests(State& s) {
  s.pending_cue.store(0);
  s.preview_request.store(0);
  s.active_sound.store(kSilence);
  s.position.store(0);
}

std::string_view cue_stage_of(Cue cue) { return cue == Cue::Start ? "start" : "stop"; }

const CueSound& sound_of(const State& s, std::uint8_t active) {
  return active == kStartSound ? s.start : active == kStopSound ? s.stop : s.preview;
}

// `len` counts samples, not frames: 512 samples on 2 channels make 256 frames, and `i % channels`
// is the channel within a frame.
template <class Sample, class Convert>
void fill_cue_samples(void* out, std::size_t len, std::size_t channels, std::uint32_t rate, State& state, Convert convert) {
  auto* samples = static_cast<Sample*>(out);
  for (std::size_t i = 0; i < len; ++i) samples[i] = convert(next(state, rate, i % channels, channels));
}

}  // namespace

// Walks the chunks once and keeps the bodies of `fmt ` and `data` in whichever order they come; a
// repeated chunk replaces the earlier one. Only 16-bit PCM is accepted.
Result<CueSound> parse_wav(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || !wav_tag_is(bytes, 0, "RIFF") || !wav_tag_is(bytes, 8, "WAVE"))
    return fail("assertion failed: &bytes[0..4] == b\"RIFF\" && &bytes[8..12] == b\"WAVE\"");
  std::optional<std::span<const std::uint8_t>> fmt_body, data_body;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::uint32_t length = wav_u32(bytes, at + 4);
    const std::size_t start = at + 8;
    const std::size_t end = start + length;
    if (end > bytes.size()) return fail("assertion failed: end <= bytes.len()");
    if (wav_tag_is(bytes, at, "fmt ")) fmt_body = bytes.subspan(start, length);
    if (wav_tag_is(bytes, at, "data")) data_body = bytes.subspan(start, length);
    // Chunks are padded to even length: one at 12 with 5 bytes of body ends at 25 and the next
    // starts at 26.
    at = end + (length & 1);
  }
  if (!fmt_body) return fail("WAV fmt chunk missing");
  if (fmt_body->size() < 16) return fail("assertion failed: fmt.len() >= 16");
  if (wav_u16(*fmt_body, 0) != 1) return fail("assertion failed: format == 1");
  const std::uint16_t channels = wav_u16(*fmt_body, 2);
  const std::uint32_t rate = wav_u32(*fmt_body, 4);
  if (channels == 0 || rate == 0) return fail("assertion failed: channels > 0 && rate > 0");
  if (wav_u16(*fmt_body, 14) != 16) return fail("assertion failed: bits == 16");
  if (!data_body) return fail("WAV data chunk missing");
  CueSound sound;
  sound.channels = channels;
  sound.rate = rate;
  sound.samples.reserve(data_body->size() / 2);
  // Dividing by 32768 maps -32768 to -1 and 16384 to 0.5; a lone last byte is skipped.
  for (std::size_t i = 0; i + 1 < data_body->size(); i += 2)
    sound.samples.push_back(static_cast<float>(static_cast<std::int16_t>(wav_u16(*data_body, i))) / 32768.0f);
  return sound;
}

std::shared_ptr<State> make_state(bool enabled) {
  auto state = std::make_shared<State>();
  state->start = decode_or_die(START_CUE_WAV);
  state->stop = decode_or_die(STOP_CUE_WAV);
  // The preview joins both cues in one buffer with a single rate and channel count, so they must
  // agree.
  if (state->start.rate != state->stop.rate || state->start.channels != state->stop.channels)
    cue_die("assertion failed: the cues share their sample rate and channel count");
  auto& p = state->preview;
  p.channels = state->start.channels;
  p.rate = state->start.rate;
  p.samples = state->start.samples;
  // One second of silence between the cues: 2 channels at 48000 add 96000 zeros.
  p.samples.resize(p.samples.size() + p.channels * p.rate, 0.0f);
  p.samples.insert(p.samples.end(), state->stop.samples.begin(), state->stop.samples.end());
  state->enabled.store(enabled);
  return state;
}

// Gives the sample for output channel `c` of `n`. It must be called for the channels in order, 0
// first: channel 0 takes new requests and the last channel moves the position on.
float next(State& s, std::uint32_t output_rate, std::size_t c, std::size_t n) {
  if (c == 0) {
    // Requests are taken at the start of a frame, so a new sound does not begin between two
    // channels of it. Both are emptied together: a cue drops a preview request that arrived with
    // it.
    const std::uint8_t cue = s.pending_cue.exchange(0);
    const std::uint16_t request = s.preview_request.exchange(0);
    if (cue != 0) {
      s.active_sound.store(s.enabled.load() ? cue : kSilence);
      s.position.store(0);
    } else if (request == kPreviewStop && s.active_sound.load() == kPreviewSound) {
      s.active_sound.store(kSilence);
      s.position.store(0);
    } else if ((request & kPreviewStart) != 0) {
      const std::uint8_t active = s.active_sound.load();
      // A cue that is playing is not cut short by a preview; the preview request is lost.
      if (active != kStartSound && active != kStopSound) {
        s.preview_volume.store(static_cast<std::uint8_t>(request & 0xff));
        s.active_sound.store(kPreviewSound);
        s.position.store(0);
      }
    }
  }
  const std::uint8_t active = s.active_sound.load();
  // Cues fall silent as soon as sounds are off; a preview is exempt, so it can be heard while they
  // are off.
  if (active != kPreviewSound && !s.enabled.load()) {
    s.active_sound.store(kSilence);
    s.position.store(0);
    return 0.0f;
  }
  if (active == kSilence) return 0.0f;
  const CueSound& sound = sound_of(s, active);
  if (output_rate == 0 || sound.channels == 0 || n == 0) return 0.0f;
  std::uint64_t position = s.position.load();
  // The position holds whole frames in its upper 32 bits and the fraction below. From 44100 to
  // 48000 Hz a step is 0.91875 frames, so after 48 output frames the source frame is 44.
  // `fetch_add` returns the old value, so the last channel reads the same frame as the others.
  if (c + 1 == n) position = s.position.fetch_add((std::uint64_t(sound.rate) << 32) / output_rate);
  const std::size_t frame = static_cast<std::size_t>(position >> 32);
  if (frame >= sound.samples.size() / sound.channels) {
    s.active_sound.store(kSilence);
    return 0.0f;
  }
  const float gain =
      static_cast<float>(active == kPreviewSound ? s.preview_volume.load() : cue_volume.load()) / 100.0f;
  const float* at = sound.samples.data() + frame * sound.channels;
  if (sound.channels == 1) return gain * at[0];
  if (n == 1) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < sound.channels; ++i) sum += at[i];
    return gain * sum / static_cast<float>(sound.channels);
  }
  // Extra output channels repeat the sound's last one: with stereo on 6 channels, channels 2 to 5
  // play channel 1.
  return gain * at[std::min(c, sound.channels - 1)];
}

Result<std::unique_ptr<audio::OutputStream>> build_with_config(const audio::OutputDevice& device,
                                                               const audio::OutputConfig& config,
                                                               std::optional<std::uint32_t> buffer_frames,
                                                               std::shared_ptr<State> state) {
  const auto format = config.format;
  if (!format || (*format != audio::SampleFormat::F32 && *format != audio::SampleFormat::I16 &&
                  *format != audio::SampleFormat::U16))
    return fail(Error("unsupported default audio output format: " + config.format_name));
  const std::size_t channels = std::max<std::size_t>(config.channels, 1);
  const std::uint32_t rate = config.sample_rate;
  audio::OutputCallback data;
  switch (*format) {
    case audio::SampleFormat::F32:
      // The callback holds its own reference to the state, as do the two below, so the state lives
      // as long as the stream does.
      data = [state, channels, rate](void* out, std::size_t len) {
        fill_cue_samples<float>(out, len, channels, rate, *state, [](float s) { return s; });
      };
      break;
    case audio::SampleFormat::I16:
      data = [state, channels, rate](void* out, std::size_t len) {
        fill_cue_samples<std::int16_t>(out, len, channels, rate, *state, [](float s) {
          return static_cast<std::int16_t>(std::clamp(s * 32767.0f, -32768.0f, 32767.0f));
        });
      };
      break;
    default:
      data = [state, channels, rate](void* out, std::size_t len) {
        fill_cue_samples<std::uint16_t>(out, len, channels, rate, *state, [](float s) {
          // Silence sits at 32768, the middle of the unsigned range; -1 maps to 1 and 1 to 65535.
          return static_cast<std::uint16_t>(std::clamp(s * 32767.0f + 32768.0f, 0.0f, 65535.0f));
        });
      };
      break;
  }
  auto error = [state](const audio::AudioError&) { state->stream_failed.store(true); };
  return device.build_output_stream(config, *format, buffer_frames, std::move(data), std::move(error));
}

// Returns at once when a stream exists, has not failed and the device is the same; otherwise drops
// it and builds a new one. A failure leaves no stream, so a later pass tries again.
void Player::maintain_stream(audio::OutputHost& host) {
  State& s = *state_;
  std::optional<std::string> identity;
  if (auto device = host.default_output_device())
    if (auto id = device->id()) identity = std::move(*id);
  bool changed;
  {
    std::lock_guard lock(device_mutex_);
    changed = identity != device_;
  }
  bool has_stream;
  {
    std::lock_guard lock(stream_mutex_);
    has_stream = stream_ != nullptr;
  }
  const bool failed = s.stream_failed.exchange(false);
  if (has_stream && !failed && !changed) return;

  s.output_ready.store(false);
  const std::uint8_t active = s.active_sound.load();
  if (s.pending_cue.load() != 0 || active == kStartSound || active == kStopSound)
    log::info(kTarget, "recording cue dropped",
              {{"operation", "recording_cue"},
               {"stage", "output_reset"},
               {"outcome", "dropped"},
               {"reason", "output_unavailable"}});
  // What was queued for the old stream is dropped, so that it does not start late on the new one.
  clear_requests(s);
  std::unique_ptr<audio::OutputStream> dropped;
  {
    std::lock_guard lock(stream_mutex_);
    dropped = std::move(stream_);
    playing_ = false;
    idle_since_.reset();
  }
  // Destroyed outside the lock, so a `preview` call does not wait for the teardown.
  dropped.reset();

  auto warn_once = [&](std::string_view message, std::optional<std::string> cause) {
    // One warning per outage: the flag is cleared when a stream is ready again.
    if (s.retry_warned.exchange(true)) return;
    if (cause)
      log::warn(kTarget, std::string(message), {{"error", *cause}});
    else
      log::warn(kTarget, std::string(message));
  };
  if (!identity) return warn_once("recording sound output unavailable; retrying", std::nullopt);

  struct Built {
    std::unique_ptr<audio::OutputStream> stream;
    std::string name;
    std::string id;
    std::string buffer;
    std::uint32_t rate;
  };
  auto build = [&]() -> Result<Built> {
    // The device is asked for again, and the id stored later is that of the device opened; a
    // switch in between shows as a change in the next pass.
    auto device = host.default_output_device();
    if (!device) return fail("no default audio output device");
    auto name = PARLINO_TRY(device->name());
    auto id = PARLINO_TRY(device->id());
    auto config = PARLINO_TRY(device->default_output_config());
    std::string buffer = "fixed-256";
    auto stream = build_with_config(*device, config, 256, state_);
    if (!stream) {
      buffer = "default";
      stream = build_with_config(*device, config, std::nullopt, state_);
    }
    if (!stream) return fail(std::move(stream.error()));
    return Built{std::move(*stream), std::move(name), std::move(id), std::move(buffer), config.sample_rate};
  };
  auto built = build();
  if (!built) return warn_once("recording sound output stream rebuild failed; retrying", built.error().message());
  if (auto played = built->stream->play(); !played) {
    built->stream.reset();
    return warn_once("recording sound output stream play failed; retrying", played.error().message());
  }
  s.output_ready.store(true);
  {
    std::lock_guard lock(stream_mutex_);
    stream_ = std::move(built->stream);
    playing_ = true;
    idle_since_.reset();
  }
  {
    std::lock_guard lock(device_mutex_);
    device_ = std::move(built->id);
  }
  s.retry_warned.store(false);
  log::info(kTarget, "recording sound output stream ready",
            {{"device", built->name}, {"buffer", built->buffer}, {"sample_rate", std::uint64_t(built->rate)}});
}

// Returns whether the thread should look again soon: true while a sound is wanted and during the
// quiet spell before the pause.
bool Player::settle(Clock::time_point now) {
  State& s = *state_;
  std::lock_guard lock(stream_mutex_);
  if (!stream_) return false;
  const bool wanted = s.pending_cue.load() != 0 || s.preview_request.load() != 0 || s.active_sound.load() != kSilence;
  if (wanted) {
    idle_since_.reset();
    if (!playing_) {
      if (auto played = stream_->play(); !played) {
        s.stream_failed.store(true);
        return false;
      }
      playing_ = true;
    }
    return true;
  }
  if (!playing_) return false;
  if (!idle_since_) idle_since_ = now;
  if (now - *idle_since_ < kIdlePause) return true;
  idle_since_.reset();
  playing_ = false;
  if (auto paused = stream_->pause(); !paused) s.stream_failed.store(true);
  return false;
}

void Player::trigger(Cue cue) {
  State& s = *state_;
  // The time is stored before the cue is queued, so `start_cue_end` does not pair a new cue with
  // an old time.
  if (cue == Cue::Start)
    s.start_requested.store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
  // The newest cue wins: a stop requested before the callback took the start replaces it, and the
  // start is not heard.
  const std::uint8_t previous = s.pending_cue.exchange(cue == Cue::Start ? kStartSound : kStopSound);
  std::string_view reason = "full_capsule_or_stop";
  if (!s.enabled.load())
    reason = "sounds_disabled";
  else if (cue_volume.load() == 0)
    reason = "volume_zero";
  else if (!s.output_ready.load())
    reason = "output_unavailable";
  else if (previous != 0)
    reason = "pending_replaced";
  log::info(kTarget, "recording cue requested",
            {{"operation", "recording_cue"}, {"stage", cue_stage_of(cue)}, {"outcome", "requested"}, {"reason", reason}});
}

Result<void> Player::preview(bool play, unsigned volume) {
  const bool start = play && volume != 0;
  if (start) {
    std::lock_guard lock(stream_mutex_);
    if (!stream_) return fail("当前没有可用的声音输出设备");
  }
  // The volume travels in the low byte, which `next` reads back, so the caller must keep it at 100
  // or below.
  state_->preview_request.store(start ? static_cast<std::uint16_t>(kPreviewStart + volume) : kPreviewStop);
  return {};
}

// Turning sounds on or off also silences what is playing, a preview included.
void Player::set_enabled(bool enabled) {
  state_->enabled.store(enabled);
  clear_requests(*state_);
}

void initialize() {
  if (!process_player.load()) {
    auto* player = new Player(make_state(config_enabled.load()));  // kept for the life of the process
    Player* expected = nullptr;
    if (!process_player.compare_exchange_strong(expected, player)) delete player;
  }
  // The output slot is made first, so that it outlives the thread's static.
  (void)platform::audio::output_host();
  static StreamThread thread;
  stream_thread.store(&thread);
}

void shutdown() {
  if (auto* thread = stream_thread.load()) thread->stop();
}

void trigger(Cue cue) {
  Player* player = process_player.load();
  if (!player) {
    log::info(kTarget, "recording cue dropped",
              {{"operation", "recording_cue"},
               {"stage", cue_stage_of(cue)},
               {"outcome", "dropped"},
               {"reason", "player_not_ready"}});
    return;
  }
  player->trigger(cue);
  // The thread may have paused the stream, and a paused stream would not pick the cue up.
  if (auto* thread = stream_thread.load()) thread->wake();
}

Result<void> preview(bool play, unsigned volume) {
  const bool start = play && volume != 0;
  // The range matters for a start alone; a stop is accepted with any volume, even before a player
  // exists.
  if (start && volume > 100) return fail("提示音音量必须在 0 到 100 之间");
  Player* player = process_player.load();
  if (!player) {
    if (start) return fail("提示音播放器尚未就绪");
    return {};
  }
  PARLINO_TRY(player->preview(play, volume));
  if (auto* thread = stream_thread.load()) thread->wake();
  return {};
}

std::optional<std::chrono::steady_clock::time_point> start_cue_end() {
  // The stream's resume and the sound server's buffer come on top of the cue's own length.
  constexpr auto kOutputSlack = std::chrono::milliseconds(60);
  Player* player = process_player.load();
  if (!player) return std::nullopt;
  State& s = player->state();
  if (s.pending_cue.load() != kStartSound && s.active_sound.load() != kStartSound) return std::nullopt;
  // The samples are interleaved: 48000 of them on 2 channels at 48000 Hz last 500 ms, so the
  // result is 560 ms after the request.
  const auto length = std::chrono::nanoseconds(std::int64_t(1e9 * double(s.start.samples.size()) /
                                                            double(std::max<std::size_t>(s.start.channels, 1)) /
                                                            double(std::max<std::uint32_t>(s.start.rate, 1))));
  return Clock::time_point(std::chrono::nanoseconds(s.start_requested.load())) + length + kOutputSlack;
}

// The setting is kept in `config_enabled` as well, so a call before `initialize` reaches the
// player made later.
void set_enabled(bool enabled) {
  config_enabled.store(enabled);
  if (Player* player = process_player.load()) player->set_enabled(enabled);
}

// Values above 100 are capped, so the gain of a cue does not exceed 1.
void set_volume(unsigned volume) { cue_volume.store(static_cast<std::uint8_t>(std::min(volume, 100u))); }

}  // namespace parlino::voice_bar::recording_sound
