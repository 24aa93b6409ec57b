// The capture path of one input stream: the shared types a capture session writes into, the
// per-buffer conversion to 16 kHz mono signed 16-bit PCM, and the stream's data and error
// callbacks over the engine's processor slot.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "audio/levels.h"
#include "core/channel.h"
#include "platform/audio.h"
#include "core/time.h"

namespace parlino::audio {

using Instant = std::chrono::steady_clock::time_point;
using Samples = std::vector<std::int16_t>;

// The retained 16 kHz PCM of a session, shared copy-on-write: a holder of `data` never sees later
// appends, because the callback copies the vector before appending while it is shared.
struct SharedPcm {
  std::mutex mutex;
  std::shared_ptr<Samples> data = std::make_shared<Samples>();

  // A reference to the current vector (no copy).
  std::shared_ptr<const Samples> snapshot();
};

// ---- events from capture to its consumer ----

struct FirstSample {
  Instant at;
};
struct Pcm {
  Samples samples;
};
struct PcmWithAck {
  Samples samples;
  std::unique_ptr<rt::OneshotSender<std::monostate>> stored;  // null: no completion wanted
};
struct CaptureLimitReached {};
struct CaptureFailed {
  std::string message;
};
struct StorageFailed {
  std::string code;
};
struct MuteFailed {
  std::string reason;
};
struct CallbackGap {
  std::uint64_t observed_ms;
  std::uint64_t expected_ms;
};
using AudioEvent =
    std::variant<FirstSample, Pcm, PcmWithAck, CaptureLimitReached, CaptureFailed, StorageFailed, MuteFailed, CallbackGap>;
using EventSender = rt::Sender<AudioEvent>;
using EventReceiver = rt::Receiver<AudioEvent>;

// ---- capture counters ----

// Capture error kind codes: 0 none, then the layer's kinds in order (1 device_busy ... 14 other).
std::string_view capture_error_kind_name(std::uint32_t code);  // codes above 13 give "other"
std::uint32_t capture_error_kind_code(platform::audio::ErrorKind kind);

struct CaptureDiagnostics {
  explicit CaptureDiagnostics(Instant started) : started_at(started) {}

  const Instant started_at;
  std::atomic<std::uint64_t> capture_callback_count{0};
  std::atomic<std::uint64_t> capture_source_frames{0};
  std::atomic<std::uint64_t> pcm_samples_captured{0};
  std::atomic<std::uint64_t> pcm_samples_retained{0};
  std::atomic<std::uint64_t> pcm_samples_enqueued{0};
  std::atomic<std::uint64_t> pcm_chunks_enqueued{0};
  std::atomic<std::uint64_t> capture_queue_closed_count{0};
  std::atomic<std::uint64_t> capture_callback_error_count{0};
  std::atomic<std::uint64_t> capture_fatal_error_count{0};
  std::atomic<std::uint64_t> capture_error_kinds_mask{0};
  std::atomic<std::uint64_t> capture_discontinuity_count{0};
  std::atomic<std::uint64_t> capture_callback_gap_max_ms{0};
  std::atomic<std::uint64_t> first_frame_us{0};  // microseconds + 1; 0 = not yet
  std::atomic<std::uint64_t> first_pcm_us{0};
  std::atomic<std::uint64_t> last_progress_ms{0};
  std::atomic<std::uint64_t> reported_error_count{0};
  std::atomic<std::uint32_t> last_capture_error_kind{0};
  std::atomic<bool> first_frame_reported{false};
  std::atomic<bool> first_pcm_reported{false};
  std::atomic<bool> capture_retention_lock_failed{false};

  // The checkpoint event "microphone capture checkpoint" with every counter.
  void log(std::string_view id, std::string_view stage) const;
};

// ---- resampling ----

// Linear interpolation to 16 kHz: output k sits at input position k * (input rate / 16,000),
// positions accumulated in double precision; the first output is the first input.
class LinearResampler {
 public:
  explicit LinearResampler(double input_rate) : step_(input_rate / 16000.0) {}
  // The 16 kHz samples for one callback's mono samples.
  Samples process(std::span<const float> mono);

 private:
  double step_;
  float previous_ = 0.0f;          // the last input of the previous call
  std::uint64_t input_index_ = 0;  // inputs taken before this call
  double next_position_ = 0.0;     // of the next output, in inputs
  std::vector<float> values_;      // the outputs before conversion, kept for the next call
};

// One output value to PCM: clamp, x 32767, round half away from zero; NaN gives 0.
std::int16_t to_pcm16(float v);

// ---- sample conversion ----

// A device sample to single precision (integers: nearest float times an exact power of two;
// unsigned ones with their sign bit flipped).
inline float to_f32(std::int8_t s) { return static_cast<float>(s) * 0x1p-7f; }
inline float to_f32(std::int16_t s) { return static_cast<float>(s) * 0x1p-15f; }
inline float to_f32(std::int32_t s) { return static_cast<float>(s) * 0x1p-31f; }
inline float to_f32(std::int64_t s) { return static_cast<float>(s) * 0x1p-63f; }
inline float to_f32(std::uint8_t v) { return to_f32(static_cast<std::int8_t>(v ^ 0x80u)); }
inline float to_f32(std::uint16_t v) { return to_f32(static_cast<std::int16_t>(v ^ 0x8000u)); }
inline float to_f32(std::uint32_t v) { return to_f32(static_cast<std::int32_t>(v ^ 0x80000000u)); }
inline float to_f32(std::uint64_t v) { return to_f32(static_cast<std::int64_t>(v ^ 0x8000000000000000u)); }
inline float to_f32(float s) { return s; }
inline float to_f32(double s) { return static_cast<float>(s); }
// 24-bit values in 4-byte containers.
struct I24 {
  std::int32_t v;
};
struct U24 {
  std::uint32_t v;
};
inline float to_f32(I24 s) { return static_cast<float>(s.v) * 0x1p-23f; }
inline float to_f32(U24 s) { return static_cast<float>(static_cast<std::int32_t>(s.v - 8388608u)) * 0x1p-23f; }

// ---- the processor of one session ----

struct CaptureProcessor {
  CaptureProcessor(std::uint32_t sample_rate, std::size_t channels, std::size_t max_samples, bool metering_only,
                   std::shared_ptr<SharedPcm> pcm, std::shared_ptr<AudioMeter> meter, EventSender events,
                   std::shared_ptr<std::atomic<bool>> stream_failed, std::shared_ptr<CaptureDiagnostics> diagnostics);

  LinearResampler resampler;
  std::vector<float> mono;  // the callback's down-mix, kept for the next one
  std::optional<Instant> last_callback_at;
  std::shared_ptr<SharedPcm> shared_pcm;
  std::shared_ptr<AudioMeter> meter;
  EventSender events;
  std::shared_ptr<std::atomic<bool>> stream_failed;
  std::shared_ptr<CaptureDiagnostics> diagnostics;
  std::size_t channels;
  std::size_t max_samples;
  std::uint32_t sample_rate;
  bool metering_only;
  bool first_sample_sent = false;
  bool limit_reached_sent = false;
  bool retention_failure_noted = false;
};

// The engine's slot, shared with the stream's callbacks. `now` is the callbacks' clock.
struct ProcessorSlot {
  std::mutex mutex;
  std::optional<CaptureProcessor> processor;
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
};

// The data callback for one buffer of `len` interleaved samples of type T.
template <class T>
void on_capture_data(ProcessorSlot& slot, const T* samples, std::size_t len);

// The error callback: marks the stream failed for fatal kinds and records the error.
void on_stream_error(ProcessorSlot& slot, std::atomic<bool>& stream_failure, const platform::audio::AudioError& error);
// Records a stream error in the processor's counters; reports a fatal one.
void handle_stream_error(const platform::audio::AudioError& error, CaptureProcessor* processor);

// Opens the device's input stream with the data callback of the config's sample format.
[[nodiscard]] Result<std::unique_ptr<platform::audio::InputStream>> build_capture_stream(
    const platform::audio::InputDevice& device, const platform::audio::InputConfig& config,
    std::shared_ptr<ProcessorSlot> slot, std::shared_ptr<std::atomic<bool>> stream_failure);

}  // namespace parlino::audio
