#include "audio/levels.h"

#include <algorithm>
#include <array>
#include <cmath>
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

// What depends only on the window length: the Hann weights and the bins inside the bands.
struct Plan {
  std::size_t n = 0;
  std::vector<float> hann;
  std::vector<int> band;    // band of each analysed bin, in bin order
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
        p.band.push_back(b);
        coefs.push_back(2.0f * std::cos(kTwoPi * f / 16000.0f));
        break;
      }
    }
  }
  p.coef.assign((coefs.size() + kLanes - 1) / kLanes, LaneGroup{});
  for (std::size_t i = 0; i < coefs.size(); ++i) p.coef[i / kLanes].v[i % kLanes] = coefs[i];
  return p;
}

// The recurrence over every analysed bin at once. With AVX (never FMA) each vector operation
// covers all eight lanes; the results are the same as without it.
__attribute__((always_inline)) inline void goertzel_lanes(const float* x, std::size_t len, const LaneGroup* coef,
                                                          std::size_t groups, Lanes* s1, Lanes* s2) {
  for (std::size_t k = 0; k < len; ++k) {
    float xk = x[k];
    for (std::size_t g = 0; g < groups; ++g) {
      Lanes s0 = coef[g].v * s1[g] + xk - s2[g];
      s2[g] = s1[g];
      s1[g] = s0;
    }
  }
}

__attribute__((target("avx"))) void goertzel_avx(const float* x, std::size_t len, const LaneGroup* coef, std::size_t groups,
                                                 Lanes* s1, Lanes* s2) {
  goertzel_lanes(x, len, coef, groups, s1, s2);
}

void goertzel_plain(const float* x, std::size_t len, const LaneGroup* coef, std::size_t groups, Lanes* s1,
                    Lanes* s2) {
  goertzel_lanes(x, len, coef, groups, s1, s2);
}

// Chosen at the first call rather than by an ifunc resolver (target_clones): a resolver runs while
// the program is relocated, before the thread sanitizer's runtime exists.
void goertzel(const float* x, std::size_t len, const LaneGroup* coef, std::size_t groups, Lanes* s1, Lanes* s2) {
  static const bool avx = __builtin_cpu_supports("avx");
  (avx ? goertzel_avx : goertzel_plain)(x, len, coef, groups, s1, s2);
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

  float sum = 0.0f;
  for (std::int16_t v : s) {
    float x = static_cast<float>(v) * (1.0f / 32768.0f);  // exact, as the division
    sum += x * x;
  }
  out.level = std::clamp(level_scale(std::sqrt(sum / static_cast<float>(n))), 0.0f, 1.0f);

  std::size_t len = std::min(n, kWindow);
  const Plan& plan = plan_for(len);
  if (plan.band.empty()) return out;
  float x[kWindow];
  const std::int16_t* window = s.data() + (n - len);
  for (std::size_t k = 0; k < len; ++k) x[k] = static_cast<float>(window[k]) * (1.0f / 32768.0f) * plan.hann[k];

  Lanes s1[kWindow / kLanes]{};
  Lanes s2[kWindow / kLanes]{};
  goertzel(x, len, plan.coef.data(), plan.coef.size(), s1, s2);

  float band_sum[5] = {};
  int band_count[5] = {};
  for (std::size_t i = 0; i < plan.band.size(); ++i) {
    float c = plan.coef[i / kLanes].v[i % kLanes];
    float a = s1[i / kLanes][i % kLanes];
    float b = s2[i / kLanes][i % kLanes];
    float power = a * a + b * b - c * a * b;
    float magnitude = std::sqrt(std::max(power, 0.0f)) * 4.0f / static_cast<float>(len);
    band_sum[plan.band[i]] += magnitude * magnitude;
    band_count[plan.band[i]] += 1;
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
