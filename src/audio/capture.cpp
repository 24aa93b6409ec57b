/*
 * Turns device buffers into 16 kHz PCM and stream errors into counters and events.
 * `on_capture_data` holds the slot's mutex while a buffer goes through `begin_callback` (timing),
 * `downmix` (one channel), then `finish_callback` (resampling, levels, retention, event). The
 * processor in the slot carries state from one buffer to the next: the resampler's position, the
 * last callback time and the flags for one-time events. Errors take the same mutex in
 * `on_stream_error`, so they never change a processor in the middle of a buffer.
 * `build_capture_stream` ties both callbacks to a device stream.
 */
#include "audio/capture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <immintrin.h>

#include "audio/capture_log.h"
#include "core/time.h"

namespace parlino::audio {

namespace pa = platform::audio;

// The lock covers just the pointer copy. The extra reference is what `finish_callback` sees in
// `use_count` when it next appends.
std::shared_ptr<const Samples> SharedPcm::snapshot() {
  std::lock_guard lock(mutex);
  return data;
}

std::string_view capture_error_kind_name(std::uint32_t code) {
  if (code == 0) return "none";
  if (code > 13) return "other";
  // Codes 1 to 13 are left here, so the subtraction cannot wrap and the cast gets 0 to 12.
  return pa::kind_name(static_cast<pa::ErrorKind>(code - 1));
}

std::uint32_t capture_error_kind_code(pa::ErrorKind kind) { return static_cast<std::uint32_t>(kind) + 1; }

namespace {

std::uint64_t whole_us(std::chrono::steady_clock::duration d) {
  // A negative count would wrap to a huge unsigned value, so a time before the start counts as 0.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

void atomic_max(std::atomic<std::uint64_t>& target, std::uint64_t value) {
  std::uint64_t current = target.load();
  // A failed exchange reloads `current`, so the loop ends once the value is stored or another
  // thread has stored one at least as large.
  while (current < value && !target.compare_exchange_weak(current, value)) {
  }
}

}  // namespace

namespace {

// Halves away from zero, in integers: the truncation and the remainder are exact here, and the
// scaled value lies within +-32767, so a rounded step never leaves the 16-bit range.
[[gnu::always_inline]] inline std::int16_t pcm16(float v) {
  // NaN has to go first: `clamp` would return it unchanged, and converting it to an integer is
  // undefined.
  if (v != v) return 0;
  v = std::clamp(v, -1.0f, 1.0f);
  const float scaled = v * 32767.0f;
  auto whole = static_cast<std::int32_t>(scaled);
  // For v = 0.5, scaled is 16383.5, whole 16383 and rest 0.5, giving 16384; v = -0.5 gives -16384
  // in the same way.
  const float rest = scaled - static_cast<float>(whole);
  if (rest >= 0.5f) ++whole;
  if (rest <= -0.5f) --whole;
  return static_cast<std::int16_t>(whole);
}

// The same steps four values at a time: a NaN's bits are cleared to +0, a true comparison is -1.
typedef float Float4 __attribute__((vector_size(16)));
typedef std::int32_t Int4 __attribute__((vector_size(16)));
typedef std::int16_t Short4 __attribute__((vector_size(8)));

// Four values' whole parts after the steps of `pcm16`, within +-32767.
[[gnu::always_inline]] inline Int4 pcm16_whole(Float4 v) {
  const Float4 low = {-1.0f, -1.0f, -1.0f, -1.0f}, high = {1.0f, 1.0f, 1.0f, 1.0f};
  const Float4 scale = {32767.0f, 32767.0f, 32767.0f, 32767.0f};
  const Float4 half = {0.5f, 0.5f, 0.5f, 0.5f};
  v = (Float4)((Int4)v & (v == v));
  v = v < low ? low : v;
  v = v > high ? high : v;
  const Float4 scaled = v * scale;
  Int4 whole = __builtin_convertvector(scaled, Int4);
  const Float4 rest = scaled - __builtin_convertvector(whole, Float4);
  // Comparisons yield -1 per lane, so subtracting the first adds one and adding the second takes
  // one away: 16383 with rest 0.5 becomes 16384.
  return whole - (rest >= half) + (rest <= -half);
}

// Eight at a time; the values lie within 16 bits, so the saturating pack changes none.
void pcm16_all(const float* values, std::int16_t* out, std::size_t n) {
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    Float4 a, b;
    // Copying through `memcpy` allows input at any float address; a plain vector load would
    // require 16-byte alignment.
    std::memcpy(&a, values + k, sizeof a);
    std::memcpy(&b, values + k + 4, sizeof b);
    const __m128i packed = _mm_packs_epi32(__m128i(pcm16_whole(a)), __m128i(pcm16_whole(b)));
    std::memcpy(out + k, &packed, sizeof packed);
  }
  // The last zero to seven values take the scalar form, which rounds by the same rule.
  for (; k < n; ++k) out[k] = pcm16(values[k]);
}

// Outputs three inputs apart (48 kHz), four at a time: each from its input and the one before,
// (o - l) + l as below. `at` points at the first one's input, which is not the first input.
void stride3_outputs(const float* at, float* values, std::size_t count) {
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4, at += 12) {
    Float4 a, b, c;
    std::memcpy(&a, at - 1, sizeof a);
    std::memcpy(&b, at + 3, sizeof b);
    // Loaded from at + 6 so that the last value read is at[9], the fourth output's own input.
    // Starting at at + 7 would fit the lanes too, but could read past the end of the buffer.
    std::memcpy(&c, at + 6, sizeof c);
    const Float4 o = __builtin_shufflevector(__builtin_shufflevector(a, b, 1, 4, 7, 0), c, 0, 1, 2, 7);
    const Float4 l = __builtin_shufflevector(__builtin_shufflevector(a, b, 0, 3, 6, 0), c, 0, 1, 2, 6);
    const Float4 v = (o - l) + l;
    std::memcpy(values + k, &v, sizeof v);
  }
  for (; k < count; ++k, at += 3) values[k] = (at[0] - at[-1]) + at[-1];
}

}  // namespace

std::int16_t to_pcm16(float v) { return pcm16(v); }

// Each output is made at the first input at or after its position, from that input and the one
// before it; the loop runs over the outputs only and keeps the values in single precision, and
// one loop over them converts to PCM.
Samples LinearResampler::process(std::span<const float> mono) {
  Samples out;
  // Leaves the state untouched, and keeps `size() - 1` and `back()` below from running on an empty
  // span.
  if (mono.empty()) return out;
  const std::uint64_t first = input_index_;
  const double last = static_cast<double>(first + mono.size() - 1);
  double position = next_position_;
  std::size_t capacity = 0;
  if (position <= last) {
    const double estimate = std::floor((last - position) / step_) + 2.0;
    capacity = estimate >= 1e9 ? std::size_t{1'000'000'000} : static_cast<std::size_t>(estimate);
  }
  // The buffer only grows, so `n`, not its size, tells how many outputs this call made.
  if (values_.size() < capacity) values_.resize(capacity);
  std::size_t n = 0;
  // The very first output has no input before it to interpolate from, so it is copied.
  if (first == 0 && position <= 0.0) {
    values_[n++] = mono[0];
    position += step_;
  }
  // A whole step from a whole position (48, 96 and 192 kHz): every output sits on an input, its
  // fraction is exactly 1 and the inputs are a fixed stride apart. The same operations, without
  // the position's conversions.
  if (step_ == std::floor(step_) && position == std::floor(position) && position <= last) {
    const auto stride = static_cast<std::size_t>(step_);
    // At 48 kHz a first call with 480 inputs has already made output 0 and stands at position 3:
    // (479 - 3) / 3 truncates to 158, so count is 159 and the position moves to 480. The next call
    // then starts at i = 0.
    const auto count = static_cast<std::size_t>((last - position) / step_) + 1;
    if (values_.size() < n + count) values_.resize(n + count);
    auto i = static_cast<std::size_t>(position - static_cast<double>(first));
    float* values = values_.data() + n;
    std::size_t k = 0;
    // The input before this one belongs to the previous call and survives only in `previous_`.
    if (i == 0) {
      // Not shortened to mono[0]: in single precision (o - l) + l can round to something other
      // than o, and the general loop would give the rounded value.
      values[k++] = (mono[0] - previous_) + previous_;
      i += stride;
    }
    // 1.0f * d is d, so each value is (o - l) + l, the same steps as the loop below.
    if (stride == 3)
      stride3_outputs(mono.data() + i, values + k, count - k);
    else
      for (; k < count; ++k, i += stride) values[k] = (mono[i] - mono[i - 1]) + mono[i - 1];
    n += count;
    position += static_cast<double>(count) * step_;
  }
  // After the whole-step branch the position is past `last`, so this loop adds nothing to it.
  while (position <= last) {
    if (n == values_.size()) values_.resize(n + 16);
    auto t = static_cast<std::uint64_t>(static_cast<std::int64_t>(position));  // floor, then the first input at or after
    if (static_cast<double>(t) < position) ++t;
    // The position lies beyond the previous call's last input and not beyond this call's, so t is
    // at least `first` and i stays within `mono`.
    const std::size_t i = t - first;
    const float o = mono[i];
    const float l = i == 0 ? previous_ : mono[i - 1];
    // At 44.1 kHz the second output sits at 2.75625: t becomes 3 and frac 0.75625, so the result
    // lies about three quarters of the way from input 2 to input 3.
    const auto frac = static_cast<float>(position - (static_cast<double>(t) - 1.0));
    const float diff = o - l;
    const float product = frac * diff;
    values_[n++] = product + l;
    position += step_;
  }
  out.resize(n);
  pcm16_all(values_.data(), out.data(), n);
  // Positions count from the start of the stream, not of the buffer, so `next_position_` and
  // `input_index_` must advance together.
  next_position_ = position;
  previous_ = mono.back();
  input_index_ = first + mono.size();
  return out;
}

// `channel_count` and `rate` are used as divisors for each non-empty buffer, so neither may be
// zero; the shared pointers are used without null checks.
CaptureProcessor::CaptureProcessor(std::uint32_t rate, std::size_t channel_count, std::size_t cap, bool metering,
                                   std::shared_ptr<SharedPcm> pcm, std::shared_ptr<AudioMeter> m, EventSender sender,
                                   std::shared_ptr<std::atomic<bool>> failed, std::shared_ptr<CaptureDiagnostics> diag)
    : resampler(static_cast<double>(rate)),
      shared_pcm(std::move(pcm)),
      meter(std::move(m)),
      events(std::move(sender)),
      stream_failed(std::move(failed)),
      diagnostics(std::move(diag)),
      channels(channel_count),
      max_samples(cap),
      sample_rate(rate),
      metering_only(metering) {}

namespace {

// Steps of the data callback before the down-mix. None when the buffer ends here.
std::optional<std::size_t> begin_callback(CaptureProcessor& p, Instant now, std::size_t len) {
  auto& d = *p.diagnostics;
  d.capture_callback_count.fetch_add(1);
  // An empty buffer is counted but does not touch `last_callback_at`, so the gap is measured
  // between buffers that carry samples.
  if (len == 0) return std::nullopt;
  if (!p.first_sample_sent) {
    p.first_sample_sent = true;
    d.first_frame_us.store(whole_us(now - d.started_at) + 1);
    (void)p.events.send(FirstSample{now});
  }
  // An incomplete frame at the end is dropped: 7 samples in 2 channels make 3 frames.
  std::size_t frames = len / p.channels;
  std::uint64_t expected_ms = static_cast<std::uint64_t>(frames) * 1000 / p.sample_rate;
  if (expected_ms == 0) expected_ms = 1;
  d.capture_source_frames.fetch_add(frames);
  if (p.last_callback_at) {
    std::uint64_t observed_ms = whole_ms(now - *p.last_callback_at);
    atomic_max(d.capture_callback_gap_max_ms, observed_ms);
    // With 480 frames at 48 kHz the expected time is 10 ms, so a gap is reported from 71 ms up.
    // The fixed 50 ms keeps small buffers from reporting ordinary jitter.
    if (observed_ms > 2 * expected_ms + 50) {
      d.capture_discontinuity_count.fetch_add(1);
      (void)p.events.send(CallbackGap{observed_ms, expected_ms});
    }
  }
  p.last_callback_at = now;
  return frames;
}

// Steps after the down-mix: resampling, levels, retention and the PCM event.
void finish_callback(CaptureProcessor& p, Instant now, std::span<const float> mono) {
  auto& d = *p.diagnostics;
  Samples chunk = p.resampler.process(mono);
  std::size_t n = chunk.size();
  // A buffer of one or two inputs can fall between two output positions. The resampler has still
  // taken it in, so nothing is lost by stopping here.
  if (n == 0) return;
  d.pcm_samples_captured.fetch_add(n);
  std::uint64_t zero = 0;
  // The exchange succeeds only while the field is 0, so later chunks leave the first time in
  // place.
  d.first_pcm_us.compare_exchange_strong(zero, whole_us(now - d.started_at) + 1);
  p.meter->store(visual_levels(chunk));
  if (p.metering_only) return;
  {
    std::lock_guard lock(p.shared_pcm->mutex);
    auto& data = p.shared_pcm->data;
    // Tested before subtracting, since the unsigned difference would wrap. With a cap of 100 and
    // 90 held, a chunk of 160 is cut to 10 and the limit event goes out; filling the cap exactly
    // sends none.
    std::size_t remaining = data->size() >= p.max_samples ? 0 : p.max_samples - data->size();
    if (n > remaining) {
      chunk.resize(remaining);
      n = remaining;
      if (!p.limit_reached_sent) {
        p.limit_reached_sent = true;
        (void)p.events.send(CaptureLimitReached{});
      }
    }
    if (n > 0) {
      // `snapshot` needs this mutex too, so it cannot add a holder between the check and the
      // append.
      if (data.use_count() > 1) {
        auto copy = std::make_shared<Samples>();
        // Keeps at least the old capacity, so room reserved earlier survives the copy.
        copy->reserve(std::max(data->capacity(), data->size() + n));
        copy->assign(data->begin(), data->end());
        data = std::move(copy);
      }
      data->insert(data->end(), chunk.begin(), chunk.end());
      d.pcm_samples_retained.fetch_add(n);
    }
  }
  if (n == 0) return;
  // The samples are already retained at this point; a failed send changes only the counters.
  if (p.events.send(Pcm{std::move(chunk)})) {
    d.pcm_samples_enqueued.fetch_add(n);
    d.pcm_chunks_enqueued.fetch_add(1);
  } else {
    d.capture_queue_closed_count.fetch_add(1);
  }
}

// NaN fails both tests and passes through; outputs interpolated from it become 0 in `pcm16`.
[[gnu::always_inline]] inline float within_unit(float v) {
  if (v < -1.0f) v = -1.0f;
  if (v > 1.0f) v = 1.0f;
  return v;
}

// Stereo float frames one vector at a time: the same sums, halvings and limits as the loop below.
template <class Vec, std::size_t... Lane>
[[gnu::always_inline]] inline void downmix_stereo_lanes(const float* samples, std::size_t frames, float* out,
                                                         std::index_sequence<Lane...>) {
  constexpr std::size_t width = sizeof...(Lane);
  const Vec low = Vec{} - 1.0f, high = Vec{} + 1.0f, half = Vec{} + 0.5f;
  std::size_t f = 0;
  for (; f + width <= frames; f += width) {
    Vec a, b;
    std::memcpy(&a, samples + 2 * f, sizeof a);
    std::memcpy(&b, samples + 2 * f + width, sizeof b);
    // Even lanes of the joined pair hold the first channel and odd lanes the second: 0, 2, 4, 6
    // and 1, 3, 5, 7 at width 4.
    Vec v = (__builtin_shufflevector(a, b, 2 * Lane...) + __builtin_shufflevector(a, b, 2 * Lane + 1 ...)) * half;
    v = v < low ? low : v;
    v = v > high ? high : v;
    std::memcpy(out + f, &v, sizeof v);
  }
  for (; f < frames; ++f) out[f] = within_unit((samples[2 * f] + samples[2 * f + 1]) * 0.5f);
}

typedef float Float8 __attribute__((vector_size(32)));

// The whole function may use AVX2 instructions, so it must be reached only after the processor
// check in `downmix_stereo_float`.
__attribute__((target("avx2"))) void downmix_stereo_avx2(const float* samples, std::size_t frames, float* out) {
  downmix_stereo_lanes<Float8>(samples, frames, out, std::make_index_sequence<8>{});
}

void downmix_stereo_plain(const float* samples, std::size_t frames, float* out) {
  downmix_stereo_lanes<Float4>(samples, frames, out, std::make_index_sequence<4>{});
}

// Chosen at the first call, as the levels' Goertzel is.
void downmix_stereo_float(const float* samples, std::size_t frames, float* out) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  (avx2 ? downmix_stereo_avx2 : downmix_stereo_plain)(samples, frames, out);
}

// The mean of each frame's channels. Mono and stereo take the same values without the loop over
// channels: -0.0 + x is x, and halving is exact.
template <class T>
void downmix(const T* samples, std::size_t frames, std::size_t channels, std::vector<float>& mono) {
  mono.resize(frames);
  float* out = mono.data();
  if (channels == 1) {
    for (std::size_t f = 0; f < frames; ++f) out[f] = within_unit(to_f32(samples[f]));
    return;
  }
  // Must be a compile-time test: for other sample types the call to the float version would not
  // compile.
  if constexpr (std::is_same_v<T, float>) {
    if (channels == 2) return downmix_stereo_float(samples, frames, out);
  }
  if (channels == 2) {
    for (std::size_t f = 0; f < frames; ++f)
      out[f] = within_unit((to_f32(samples[2 * f]) + to_f32(samples[2 * f + 1])) * 0.5f);
    return;
  }
  auto divisor = static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = -0.0f;
    const T* frame = samples + f * channels;
    for (std::size_t c = 0; c < channels; ++c) sum += to_f32(frame[c]);
    out[f] = within_unit(sum / divisor);
  }
}

}  // namespace

template <class T>
void on_capture_data(ProcessorSlot& slot, const T* samples, std::size_t len) {
  std::lock_guard lock(slot.mutex);
  // The slot may be empty while the stream runs; such buffers are discarded uncounted.
  if (!slot.processor) return;
  auto& p = *slot.processor;
  // The clock is skipped for an empty buffer because `begin_callback` returns before using the
  // time.
  Instant now = len == 0 ? Instant{} : slot.now();
  auto frames = begin_callback(p, now, len);
  if (!frames) return;
  downmix(samples, *frames, p.channels, p.mono);
  finish_callback(p, now, p.mono);
}

// The template's body is in this file alone, so callers elsewhere can link only with the types
// instantiated here.
template void on_capture_data<std::int8_t>(ProcessorSlot&, const std::int8_t*, std::size_t);
template void on_capture_data<std::int16_t>(ProcessorSlot&, const std::int16_t*, std::size_t);
template void on_capture_data<I24>(ProcessorSlot&, const I24*, std::size_t);
template void on_capture_data<std::int32_t>(ProcessorSlot&, const std::int32_t*, std::size_t);
template void on_capture_data<std::int64_t>(ProcessorSlot&, const std::int64_t*, std::size_t);
template void on_capture_data<std::uint8_t>(ProcessorSlot&, const std::uint8_t*, std::size_t);
template void on_capture_data<std::uint16_t>(ProcessorSlot&, const std::uint16_t*, std::size_t);
template void on_capture_data<U24>(ProcessorSlot&, const U24*, std::size_t);
template void on_capture_data<std::uint32_t>(ProcessorSlot&, const std::uint32_t*, std::size_t);
template void on_capture_data<std::uint64_t>(ProcessorSlot&, const std::uint64_t*, std::size_t);
template void on_capture_data<float>(ProcessorSlot&, const float*, std::size_t);
template void on_capture_data<double>(ProcessorSlot&, const double*, std::size_t);

void handle_stream_error(const pa::AudioError& error, CaptureProcessor* processor) {
  if (!processor) return;
  auto& d = *processor->diagnostics;
  d.capture_callback_error_count.fetch_add(1);
  std::uint32_t code = capture_error_kind_code(error.kind);
  d.last_capture_error_kind.store(code);
  // One bit per kind seen: code 3 sets bit 3. Bit 0 stays clear because codes start at 1.
  d.capture_error_kinds_mask.fetch_or(std::uint64_t{1} << code);
  // These two kinds are counted but do not end the capture. `on_stream_error` makes the same
  // choice, so the two tests must change together.
  if (error.kind == pa::ErrorKind::DeviceChanged || error.kind == pa::ErrorKind::BufferDiscontinuity) return;
  d.capture_fatal_error_count.fetch_add(1);
  processor->stream_failed->store(true);
  (void)processor->events.send(CaptureFailed{display_text(error)});
}

void on_stream_error(ProcessorSlot& slot, std::atomic<bool>& stream_failure, const pa::AudioError& error) {
  // Set before waiting for the mutex and even with no processor in the slot, so a fatal error
  // shows up while a buffer is still being processed.
  if (error.kind != pa::ErrorKind::DeviceChanged && error.kind != pa::ErrorKind::BufferDiscontinuity)
    stream_failure.store(true);
  std::lock_guard lock(slot.mutex);
  handle_stream_error(error, slot.processor ? &*slot.processor : nullptr);
}

namespace {

template <class T>
pa::DataCallback data_callback(std::shared_ptr<ProcessorSlot> slot) {
  // The lambda owns a reference to the slot, which therefore lives at least as long as the
  // callback. The cast relies on `callback_for` having matched T to the stream's format.
  return [slot = std::move(slot)](const void* samples, std::size_t len) {
    on_capture_data<T>(*slot, static_cast<const T*>(samples), len);
  };
}

pa::DataCallback callback_for(pa::SampleFormat format, std::shared_ptr<ProcessorSlot> slot) {
  switch (format) {
    case pa::SampleFormat::I8: return data_callback<std::int8_t>(std::move(slot));
    case pa::SampleFormat::I16: return data_callback<std::int16_t>(std::move(slot));
    case pa::SampleFormat::I24: return data_callback<I24>(std::move(slot));
    case pa::SampleFormat::I32: return data_callback<std::int32_t>(std::move(slot));
    case pa::SampleFormat::I64: return data_callback<std::int64_t>(std::move(slot));
    case pa::SampleFormat::U8: return data_callback<std::uint8_t>(std::move(slot));
    case pa::SampleFormat::U16: return data_callback<std::uint16_t>(std::move(slot));
    case pa::SampleFormat::U24: return data_callback<U24>(std::move(slot));
    case pa::SampleFormat::U32: return data_callback<std::uint32_t>(std::move(slot));
    case pa::SampleFormat::U64: return data_callback<std::uint64_t>(std::move(slot));
    case pa::SampleFormat::F32: return data_callback<float>(std::move(slot));
    case pa::SampleFormat::F64: return data_callback<double>(std::move(slot));
  }
  // A format value outside the cases yields an empty callback, which `build_capture_stream` turns
  // into an error.
  return nullptr;
}

}  // namespace

Result<std::unique_ptr<pa::InputStream>> build_capture_stream(const pa::InputDevice& device,
                                                               const pa::InputConfig& config,
                                                               std::shared_ptr<ProcessorSlot> slot,
                                                               std::shared_ptr<std::atomic<bool>> stream_failure) {
  // `slot` is copied here rather than moved because the error callback below needs it as well.
  auto data = callback_for(config.format, slot);
  if (!data)
    return fail(fmt::format("unsupported default microphone sample format: {}", pa::display_name(config.format)));
  auto error = [slot, stream_failure](const pa::AudioError& e) { on_stream_error(*slot, *stream_failure, e); };
  return device.build_input_stream(config, std::move(data), std::move(error))
      .context("failed to create microphone input stream");
}

}  // namespace parlino::audio
