// The recording cues: a short sound when the recording capsule is first shown and when the
// recording stops, and the settings' preview of both. One process-wide player owns a playback
// stream on the default output device; a thread checks it every second and rebuilds it after an
// error or a change of the default device. Requests only post a word (and wake the thread); the
// stream's data callback takes them at the start of a frame without locks. Between sounds the
// stream is paused, so that an idle program costs the sound server nothing: the thread resumes it
// when a request waits and pauses it again once nothing has sounded for `kIdlePause`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/audio_output.h"

namespace parlino::voice_bar::recording_sound {

enum class Cue : std::uint8_t { Stop = 0, Start = 1 };

// Decodes both cues, builds the process-wide player and starts its stream thread, once.
void initialize();
// Stops and joins the stream thread; the player keeps its state. Called before the process exits.
void shutdown();
// Requests the cue; never blocks, never fails. Without a player the request is dropped.
void trigger(Cue cue);
// When the start cue requested last will have been heard whole, while it is pending or playing;
// none otherwise. The output's mute for a recording waits for it.
std::optional<std::chrono::steady_clock::time_point> start_cue_end();
// Starts (play and a volume of 1 to 100) or stops the settings' preview.
[[nodiscard]] Result<void> preview(bool play, unsigned volume);
// The settings: the switch clears whatever is pending or playing; volumes above 100 read as 100.
void set_enabled(bool enabled);
void set_volume(unsigned volume);

// ---- the parts below are the player's own, open for its tests ----

// The compiled-in cues, start first.
extern const std::span<const std::uint8_t> START_CUE_WAV;
extern const std::span<const std::uint8_t> STOP_CUE_WAV;

struct CueSound {
  std::vector<float> samples;  // interleaved, as in the file
  std::size_t channels = 0;
  std::uint32_t rate = 0;
};

// PCM 16-bit WAVE only; the error names the broken assumption.
[[nodiscard]] Result<CueSound> parse_wav(std::span<const std::uint8_t> bytes);

// How long the stream plays silence after a sound before it is paused (longer than its buffer,
// so that a sound's end is never held back in it).
inline constexpr std::chrono::milliseconds kIdlePause{250};

// Active sounds and pending cues.
inline constexpr std::uint8_t kSilence = 0, kStartSound = 1, kStopSound = 2, kPreviewSound = 3;
inline constexpr std::uint16_t kPreviewStop = 1, kPreviewStart = 0x100;

struct State {
  CueSound start;
  CueSound stop;
  CueSound preview;  // start cue, one second of silence, stop cue
  std::atomic<std::uint64_t> position{0};  // frames, fixed point 32.32
  std::atomic<std::uint16_t> preview_request{0};
  std::atomic<bool> enabled{true};
  std::atomic<std::uint8_t> pending_cue{0};  // 0 none, 1 start, 2 stop
  std::atomic<std::uint8_t> active_sound{kSilence};
  std::atomic<std::uint8_t> preview_volume{50};
  std::atomic<bool> output_ready{false};
  std::atomic<bool> stream_failed{false};
  std::atomic<bool> retry_warned{false};
  std::atomic<std::int64_t> start_requested{0};  // steady clock, ns since its epoch
};

// Both cues decoded and the preview built from them; the process ends on a broken cue.
std::shared_ptr<State> make_state(bool enabled);

// The next sample for channel `channel` of `channels` at `output_rate`; lock-free.
float next(State& state, std::uint32_t output_rate, std::size_t channel, std::size_t channels);

// A paused stream on `device` in the configuration's format, filled by `next`.
[[nodiscard]] Result<std::unique_ptr<platform::audio::OutputStream>> build_with_config(
    const platform::audio::OutputDevice& device, const platform::audio::OutputConfig& config,
    std::optional<std::uint32_t> buffer_frames, std::shared_ptr<State> state);

class Player {
 public:
  explicit Player(std::shared_ptr<State> state) : state_(std::move(state)) {}
  State& state() { return *state_; }
  // One pass of the stream thread over the output host's default device.
  void maintain_stream(platform::audio::OutputHost& host);
  // Resumes the stream while a request waits or a sound plays, pauses it once it has been idle
  // for `kIdlePause`; answers whether it plays. A failed resume or pause counts as a stream error.
  bool settle(std::chrono::steady_clock::time_point now);
  void trigger(Cue cue);
  [[nodiscard]] Result<void> preview(bool play, unsigned volume);
  void set_enabled(bool enabled);

 private:
  std::shared_ptr<State> state_;
  std::mutex stream_mutex_;  // guards the stream and the two fields after it
  std::unique_ptr<platform::audio::OutputStream> stream_;
  bool playing_ = false;
  std::optional<std::chrono::steady_clock::time_point> idle_since_;
  std::mutex device_mutex_;
  std::optional<std::string> device_;
};

}  // namespace parlino::voice_bar::recording_sound
