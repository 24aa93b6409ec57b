// Capture conversion cost: 60 s of 48 kHz stereo float in 512-frame callbacks, with levels, in CPU
// milliseconds per second of audio. "plain" is a direct implementation of the same steps (a
// resampling loop over the inputs, one Goertzel pass per bin, cosines computed per callback)
// measured in the same run. The conversion
// runs the whole data callback of a level-only session; "ours, retained" adds keeping the PCM and
// sending it as events, as a recording does (its cost is mostly first-touch page faults).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <ctime>

#include "audio/capture.h"
#include "support/bench/run.h"

namespace {

using namespace parlino::audio;

constexpr std::size_t kFrames = 512;
// The division is exact, so the callbacks cover 60 seconds with no partial buffer.
constexpr std::size_t kCallbacks = 60 * 48000 / kFrames;  // 5625

// Builds one interleaved buffer, 440 Hz on the left and 1250 Hz on the right. The callback number
// sets the time offset, so successive buffers continue the same waves.
std::vector<float> stereo_buffer(std::size_t callback) {
  std::vector<float> b(kFrames * 2);
  for (std::size_t f = 0; f < kFrames; ++f) {
    double t = static_cast<double>(callback * kFrames + f) / 48000.0;
    b[2 * f] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t));
    b[2 * f + 1] = static_cast<float>(0.2 * std::sin(2 * M_PI * 1250 * t));
  }
  return b;
}

VisualLevels plain_levels(const Samples& s) {
  VisualLevels out;
  std::size_t n = s.size();
  // A single sample would make the window's divisor, len - 1, zero.
  if (n < 2) return out;
  float sum = 0;
  for (auto v : s) sum += (v / 32768.0f) * (v / 32768.0f);
  out.level = level_scale(std::sqrt(sum / n));
  std::size_t len = std::min<std::size_t>(n, 512);
  std::vector<float> x(len);
  // Applies a Hann window to the newest samples, at most 512, weighting both ends to zero. The
  // overall level above uses the whole chunk, unwindowed.
  for (std::size_t k = 0; k < len; ++k)
    x[k] = s[n - len + k] / 32768.0f * (0.5f - 0.5f * std::cos(6.2831855f * k / (len - 1)));
  const float lo[5] = {80, 250, 500, 1000, 2000}, hi[5] = {250, 500, 1000, 2000, 4000};
  const float gain[5] = {1, 1, 1.08f, 1.18f, 1.35f};
  float band_sum[5] = {};
  int count[5] = {};
  float width = 16000.0f / len;
  // A callback of 512 frames gives 170 or 171 samples at 16 kHz, so bins lie about 94 Hz apart and
  // 42 of them fit below 4000 Hz.
  for (std::size_t j = 1; j <= static_cast<std::size_t>(4000.0f / width); ++j) {
    float f = j * width;
    for (int b = 0; b < 5; ++b) {
      // Bands include their lower edge and exclude the upper one, so a bin at exactly 250 Hz
      // counts only in the second band.
      if (f < lo[b] || f >= hi[b]) continue;
      float c = 2 * std::cos(6.2831855f * f / 16000);
      float s1 = 0, s2 = 0;
      for (float xk : x) {
        float s0 = c * s1 + xk - s2;
        s2 = s1;
        s1 = s0;
      }
      // Rounding can push the power slightly below zero, hence the clamp before the root. A
      // Hann-windowed sine of amplitude A peaks near A * len / 4, so the factor 4 / len brings it
      // back to A.
      float m = std::sqrt(std::max(s1 * s1 + s2 * s2 - c * s1 * s2, 0.0f)) * 4 / len;
      band_sum[b] += m * m;
      ++count[b];
    }
  }
  // A short chunk has wide bins that may miss a band entirely; the minimum count of 1 then gives
  // zero instead of a division by zero.
  for (int b = 0; b < 5; ++b) out.bands[b] = level_scale(std::sqrt(band_sum[b] / std::max(count[b], 1)) * gain[b]);
  return out;
}

// The conversion to 16 kHz as a direct loop over the inputs, an output pushed at a time.
class PlainResampler {
 public:
  // The step is the distance between outputs in input samples: 3 for 48 kHz, 2.75625 for 44.1 kHz.
  explicit PlainResampler(double input_rate) : step_(input_rate / 16000.0) {}
  Samples process(std::span<const float> mono) {
    Samples out;
    for (float o : mono) {
      const auto t = static_cast<double>(index_);
      // Emits each output position the current input has reached. At 44.1 kHz the second output
      // lies at 2.75625, so input 3 produces it with frac 0.75625 between inputs 2 and 3. The
      // first input has no predecessor and is used as it is. Position, index and previous sample
      // persist across calls, so chunks join without a seam.
      while (t >= position_) {
        const auto frac = static_cast<float>(position_ - (t - 1.0));
        out.push_back(index_ == 0 ? to_pcm16(o) : to_pcm16(frac * (o - previous_) + previous_));
        position_ += step_;
      }
      previous_ = o;
      ++index_;
    }
    return out;
  }

 private:
  double step_;
  double position_ = 0.0;
  float previous_ = 0.0f;
  std::uint64_t index_ = 0;
};

// Written at the end of each benchmark run and read by main; a value of zero means that benchmark
// did not run.
double g_ours = 0, g_plain = 0, g_retained = 0;

// Process CPU time covers all threads and leaves out time spent waiting.
double cpu_ms() { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

void run_ours(benchmark::State& state, bool metering, double& figure) {
  std::vector<std::vector<float>> buffers;
  // Sine generation happens before timing starts. Reusing 64 buffers keeps memory small, at the
  // price of a phase jump when the ring wraps.
  for (std::size_t i = 0; i < 64; ++i) buffers.push_back(stereo_buffer(i));
  double spent = 0;
  std::size_t runs = 0;
  for (auto _ : state) {
    // Each pass gets a new processor, channel and PCM store, so no retained audio carries over.
    // Their setup and destruction fall outside the timed span.
    ProcessorSlot slot;
    auto [tx, rx] = parlino::rt::channel<AudioEvent>();
    auto pcm = std::make_shared<SharedPcm>();
    pcm->data->reserve(480000);  // as a session start reserves
    slot.processor.emplace(48000, 2, 16000 * 60, metering, pcm, std::make_shared<AudioMeter>(),
                           std::move(tx), std::make_shared<std::atomic<bool>>(false),
                           std::make_shared<CaptureDiagnostics>(std::chrono::steady_clock::now()));
    double t0 = cpu_ms();
    for (std::size_t i = 0; i < kCallbacks; ++i) {
      const auto& b = buffers[i % buffers.size()];
      on_capture_data<float>(slot, b.data(), b.size());
    }
    spent += cpu_ms() - t0;
    ++runs;
  }
  // Average milliseconds per pass divided by its 60 seconds of audio; a pass of 120 ms would give
  // 2.0.
  figure = spent / static_cast<double>(runs) / 60.0;
  state.counters["cpu_ms_per_audio_s"] = figure;
}

void BM_Ours(benchmark::State& state) { run_ours(state, true, g_ours); }
void BM_OursRetained(benchmark::State& state) { run_ours(state, false, g_retained); }

void BM_Plain(benchmark::State& state) {
  std::vector<std::vector<float>> buffers;
  for (std::size_t i = 0; i < 64; ++i) buffers.push_back(stereo_buffer(i));
  double spent = 0;
  std::size_t runs = 0;
  for (auto _ : state) {
    // The resampler lives for the whole pass because its position must carry from one callback to
    // the next.
    PlainResampler resampler(48000);
    AudioMeter meter;
    double t0 = cpu_ms();
    for (std::size_t i = 0; i < kCallbacks; ++i) {
      const auto& b = buffers[i % buffers.size()];
      std::vector<float> mono(kFrames);
      for (std::size_t f = 0; f < kFrames; ++f) mono[f] = std::clamp((b[2 * f] + b[2 * f + 1]) / 2.0f, -1.0f, 1.0f);
      auto chunk = resampler.process(mono);
      meter.store(plain_levels(chunk));
      benchmark::DoNotOptimize(chunk.data());
    }
    spent += cpu_ms() - t0;
    ++runs;
  }
  g_plain = spent / static_cast<double>(runs) / 60.0;
  state.counters["cpu_ms_per_audio_s"] = g_plain;
}

BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Plain)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OursRetained)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  const int status = parlino::test::run_benchmarks(argc, argv);
  // A benchmark filter can leave either figure at zero, so the comparison is printed only when
  // both exist, which also avoids dividing by zero.
  if (g_ours > 0 && g_plain > 0)
    std::printf(
        "capture conversion with levels, CPU ms per audio second: ours %.3f, plain %.3f, plain/ours %.1fx; "
        "ours with retention and events %.3f\n",
        g_ours, g_plain, g_plain / g_ours, g_retained);
  return status;
}
