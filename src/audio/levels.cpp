#include "audio/levels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <immintrin.h>
#include <vector>

namespace parlino::audio {
namespace {

constexpr std::size_t kWindow = 512;
constexpr float kTwoPi = 6.2831855f;
constexpr float kBandLow[5] = {80.0f, 250.0f, 500.0f, 1000.0f, 2000.0f};
constexpr float kBandHigh[5] = {250.0f, 500.0f, 1000.0f, 2000.0f, 4000.0f};
constexpr float kBandGain[5] = {1.0f, 1.0f, 1.08f, 1.18f, 1.35f};

// Eight bins side by side: every lane runs the scalar recurrence with the same single-precision
// operations in the same order, so the result is bit-identical to one bin at a time. Aligned to
// its size in every build: without AVX the compiler gives the type only 16 bytes, while the AVX
// code loads it with aligned moves. A template argument drops the typedef's attribute, so stored
// groups are wrapped in a struct that keeps it.
typedef float Lanes __attribute__((vector_size(32), aligned(32)));
struct alignas(32) LaneGroup {
  Lanes v;
};
static_assert(alignof(Lanes) == 32 && alignof(LaneGroup) == 32 && sizeof(LaneGroup) == sizeof(Lanes));
constexpr std::size_t kLanes = 8;
constexpr std::size_t kBlock = 6;  // groups computed together

// What depends only on the window length: the Hann weights and the bins inside the bands.
struct Plan {
  std::size_t n = 0;
  std::vector<float> hann;
  std::size_t bins = 0;
  int count[5] = {};        // bins per band; a band's bins follow those of the band below
  std::vector<LaneGroup> coef;  // 2 cos(2 pi f / 16000) per bin, padded with zeros
};

Plan make_plan(std::size_t n) {
  Plan p;
  p.n = n;
  p.hann.resize(n);
  float denominator = static_cast<float>(n - 1);
  for (std::size_t k = 0; k < n; ++k)
    p.hann[k] = 0.5f - 0.5f * std::cos(kTwoPi * static_cast<float>(k) / denominator);
  float width = 16000.0f / static_cast<float>(n);
  auto bins = static_cast<std::size_t>(std::floor(4000.0f / width));
  std::vector<float> coefs;
  for (std::size_t j = 1; j <= bins; ++j) {
    float f = static_cast<float>(j) * width;
    for (int b = 0; b < 5; ++b) {
      if (f >= kBandLow[b] && f < kBandHigh[b]) {
        ++p.bins;
        ++p.count[b];
        coefs.push_back(2.0f * std::cos(kTwoPi * f / 16000.0f));
        break;
      }
    }
  }
  // Whole blocks of groups; the padding lanes run on zeros and are never read.
  const std::size_t groups = (coefs.size() + kLanes - 1) / kLanes;
  p.coef.assign((groups + kBlock - 1) / kBlock * kBlock, LaneGroup{});
  for (std::size_t i = 0; i < coefs.size(); ++i) p.coef[i / kLanes].v[i % kLanes] = coefs[i];
  return p;
}

// The recurrence over six groups at once, their state in registers for the whole window: the
// groups are independent chains, so the steps of one overlap those of the others. Every lane runs
// the scalar recurrence with the same single-precision operations in the same order, so the
// result is bit-identical to one bin at a time. With AVX (never FMA) each vector operation covers
// all eight lanes; the results are the same as without it.
__attribute__((always_inline)) inline void goertzel_groups(const float* x, std::size_t len, const LaneGroup* coef,
                                                           std::size_t groups, Lanes* s1, Lanes* s2) {
  for (std::size_t g = 0; g < groups; g += kBlock, coef += kBlock, s1 += kBlock, s2 += kBlock) {
    const Lanes c0 = coef[0].v, c1 = coef[1].v, c2 = coef[2].v, c3 = coef[3].v, c4 = coef[4].v, c5 = coef[5].v;
    Lanes a0{}, a1{}, a2{}, a3{}, a4{}, a5{};
    Lanes b0{}, b1{}, b2{}, b3{}, b4{}, b5{};
    for (std::size_t k = 0; k < len; ++k) {
      const float xk = x[k];
      const Lanes n0 = c0 * a0 + xk - b0, n1 = c1 * a1 + xk - b1, n2 = c2 * a2 + xk - b2;
      const Lanes n3 = c3 * a3 + xk - b3, n4 = c4 * a4 + xk - b4, n5 = c5 * a5 + xk - b5;
      b0 = a0, b1 = a1, b2 = a2, b3 = a3, b4 = a4, b5 = a5;
      a0 = n0, a1 = n1, a2 = n2, a3 = n3, a4 = n4, a5 = n5;
    }
    s1[0] = a0, s1[1] = a1, s1[2] = a2, s1[3] = a3, s1[4] = a4, s1[5] = a5;
    s2[0] = b0, s2[1] = b1, s2[2] = b2, s2[3] = b3, s2[4] = b4, s2[5] = b5;
  }
}

__attribute__((target("avx"))) void goertzel_avx(const float* x, std::size_t len, const LaneGroup* coef, std::size_t groups,
                                                 Lanes* s1, Lanes* s2) {
  goertzel_groups(x, len, coef, groups, s1, s2);
}

void goertzel_plain(const float* x, std::size_t len, const LaneGroup* coef, std::size_t groups, Lanes* s1,
                    Lanes* s2) {
  goertzel_groups(x, len, coef, groups, s1, s2);
}

// Chosen at the first call rather than by an ifunc resolver (target_clones): a resolver runs while
// the program is relocated, before the thread sanitizer's runtime exists.
void goertzel(const float* x, std::size_t len, const LaneGroup* coef, std::size_t groups, Lanes* s1, Lanes* s2) {
  static const bool avx = __builtin_cpu_supports("avx");
  (avx ? goertzel_avx : goertzel_plain)(x, len, coef, groups, s1, s2);
}

typedef float Float4 __attribute__((vector_size(16)));
typedef std::int16_t Short4 __attribute__((vector_size(8)));

// Four samples as floats, each exactly.
inline Float4 samples4(const std::int16_t* at) {
  Short4 v;
  std::memcpy(&v, at, sizeof v);
  return __builtin_convertvector(v, Float4);
}

const Plan& plan_for(std::size_t n) {
  // A stream's chunks take one or two lengths (170 and 171 at 48 kHz), so a few cached plans per
  // thread serve nearly always.
  thread_local std::array<Plan, 4> plans;
  thread_local std::size_t next = 0;
  for (const auto& p : plans)
    if (p.n == n) return p;
  Plan& slot = plans[next];
  next = (next + 1) % plans.size();
  slot = make_plan(n);
  return slot;
}

}  // namespace

float level_scale(float amplitude) {
  float v = (std::log10(std::max(amplitude, 0.0001f)) + 4.0f) / 3.0f;
  return std::clamp(v, 0.0f, 1.0f);
}

VisualLevels visual_levels(std::span<const std::int16_t> s) {
  VisualLevels out;
  std::size_t n = s.size();
  if (n < 2) return out;

  // Squares and window values four samples at a time, each with the scalar steps; the sum adds
  // them one by one in sample order.
  const Float4 scale = {1.0f / 32768.0f, 1.0f / 32768.0f, 1.0f / 32768.0f, 1.0f / 32768.0f};  // exact, as the division
  float sum = 0.0f;
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const Float4 x = samples4(s.data() + k) * scale;
    const Float4 q = x * x;
    sum += q[0];
    sum += q[1];
    sum += q[2];
    sum += q[3];
  }
  for (; k < n; ++k) {
    const float x = static_cast<float>(s[k]) * (1.0f / 32768.0f);
    sum += x * x;
  }
  out.level = std::clamp(level_scale(std::sqrt(sum / static_cast<float>(n))), 0.0f, 1.0f);

  std::size_t len = std::min(n, kWindow);
  const Plan& plan = plan_for(len);
  if (plan.bins == 0) return out;
  float x[kWindow];
  const std::int16_t* window = s.data() + (n - len);
  for (k = 0; k + 4 <= len; k += 4) {
    Float4 hann;
    std::memcpy(&hann, plan.hann.data() + k, sizeof hann);
    const Float4 v = samples4(window + k) * scale * hann;
    std::memcpy(x + k, &v, sizeof v);
  }
  for (; k < len; ++k) x[k] = static_cast<float>(window[k]) * (1.0f / 32768.0f) * plan.hann[k];

  Lanes s1[kWindow / kLanes];
  Lanes s2[kWindow / kLanes];
  goertzel(x, len, plan.coef.data(), plan.coef.size(), s1, s2);

  // Each bin's squared magnitude, four bins at a time with the scalar steps (a negative power is
  // taken as zero, a NaN stays); the band sums add them one by one in bin order.
  const std::size_t bins = plan.bins;
  float squares[kWindow];
  const Float4 zero = {}, four = {4.0f, 4.0f, 4.0f, 4.0f};
  const auto width = static_cast<float>(len);
  const Float4 length = {width, width, width, width};
  const auto* c_all = reinterpret_cast<const char*>(plan.coef.data());
  const auto* a_all = reinterpret_cast<const char*>(s1);
  const auto* b_all = reinterpret_cast<const char*>(s2);
  for (std::size_t i = 0; i < bins; i += 4) {
    Float4 c, a, b;
    std::memcpy(&c, c_all + i * sizeof(float), sizeof c);
    std::memcpy(&a, a_all + i * sizeof(float), sizeof a);
    std::memcpy(&b, b_all + i * sizeof(float), sizeof b);
    Float4 power = a * a + b * b - c * a * b;
    power = power < zero ? zero : power;
    const Float4 magnitude = Float4(_mm_sqrt_ps(__m128(power))) * four / length;
    const Float4 square = magnitude * magnitude;
    std::memcpy(squares + i, &square, sizeof square);
  }
  // Bins ascend in frequency, so each band's bins follow one another.
  float band_sum[5] = {};
  const int* band_count = plan.count;
  for (std::size_t b = 0, i = 0; b < 5; ++b) {
    float total = 0.0f;
    for (const std::size_t end = i + static_cast<std::size_t>(band_count[b]); i < end; ++i) total += squares[i];
    band_sum[b] = total;
  }
  for (int b = 0; b < 5; ++b) {
    float amplitude = std::sqrt(band_sum[b] / static_cast<float>(std::max(band_count[b], 1)));
    if (b > 0) amplitude *= kBandGain[b];
    out.bands[b] = std::clamp(level_scale(amplitude), 0.0f, 1.0f);
  }
  return out;
}

namespace {

std::uint32_t meter_value(float v) {
  if (v > 1.0f) return 1000;
  float scaled = std::round(std::max(v, 0.0f) * 1000.0f);
  if (!(scaled < 4294967296.0f)) return scaled > 0.0f ? UINT32_MAX : 0;
  return static_cast<std::uint32_t>(scaled);
}

}  // namespace

void AudioMeter::store(const VisualLevels& levels) {
  values_[0].store(meter_value(levels.level), std::memory_order_relaxed);
  for (std::size_t b = 0; b < 5; ++b) values_[b + 1].store(meter_value(levels.bands[b]), std::memory_order_relaxed);
}

std::array<std::uint32_t, 6> AudioMeter::load() const {
  std::array<std::uint32_t, 6> out{};
  for (std::size_t i = 0; i < 6; ++i) out[i] = values_[i].load(std::memory_order_relaxed);
  return out;
}

}  // namespace parlino::audio
