#include "audio/levels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <vector>

namespace parlino::audio {
namespace {

std::vector<std::int16_t> sine(std::size_t n, double amplitude, double hz) {
  std::vector<std::int16_t> out(n);
  for (std::size_t k = 0; k < n; ++k)
    out[k] = static_cast<std::int16_t>(std::round(amplitude * std::sin(2 * M_PI * hz * k / 16000.0)));
  return out;
}

std::array<std::uint32_t, 6> metered(const std::vector<std::int16_t>& chunk) {
  AudioMeter meter;
  meter.store(visual_levels(chunk));
  return meter.load();
}

TEST(Levels, MeterValuesOfTypicalChunks) {
  std::vector<std::int16_t> square(512);
  for (std::size_t k = 0; k < square.size(); ++k) square[k] = (k / 16) % 2 ? -32768 : 32767;
  struct Case {
    const char* name;
    std::vector<std::int16_t> chunk;
    std::array<std::uint32_t, 6> want;
  };
  const Case cases[] = {
      {"silence", std::vector<std::int16_t>(512, 0), {0, 0, 0, 0, 0, 0}},
      {"constant 328", std::vector<std::int16_t>(512, 328), {667, 0, 0, 0, 0, 0}},
      {"one sample", {12000}, {0, 0, 0, 0, 0, 0}},
      {"three samples, no bins", {1000, -1000, 1000}, {828, 0, 0, 0, 0, 0}},
      {"sine of 0.1 on bin 10", sine(512, 3276.7, 312.5), {950, 0, 879, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(metered(c.chunk), c.want) << c.name;
  EXPECT_EQ(metered(square)[0], 1000u);
}

TEST(Levels, BandsUseTheLastWindowAndLevelTheWholeChunk) {
  auto tone = sine(512, 3276.7, 312.5);
  std::vector<std::int16_t> longer(300, 0);
  longer.insert(longer.end(), tone.begin(), tone.end());
  auto a = visual_levels(tone);
  auto b = visual_levels(longer);
  EXPECT_EQ(a.bands, b.bands);
  EXPECT_LT(b.level, a.level);
}

TEST(Levels, ShortChunksGetWiderBins) {
  // 171 samples: 42 bins of 93.57 Hz; a constant offset leaks into band 0 through the first bin.
  auto levels = visual_levels(std::vector<std::int16_t>(171, 3000));
  EXPECT_GT(levels.bands[0], 0.0f);
  EXPECT_EQ(levels.bands[4], 0.0f);
}

// Every length from 2 to 512 builds a plan of its own (a few are cached per thread), so the
// coefficients land at many addresses; the vector code must read them wherever they land, and a
// length measured again after the cache has turned over gives the same levels.
TEST(Levels, EveryChunkLengthMetersTheSameEachTime) {
  const auto tone = sine(512, 3276.7, 312.5);
  for (std::size_t n = 2; n <= tone.size(); ++n) {
    const std::span<const std::int16_t> chunk(tone.data(), n);
    const auto first = visual_levels(chunk);
    for (std::size_t other = 2; other < 7; ++other) (void)visual_levels(std::span<const std::int16_t>(tone.data(), other));
    const auto again = visual_levels(chunk);
    ASSERT_EQ(first.level, again.level) << n;
    ASSERT_EQ(first.bands, again.bands) << n;
    for (float band : first.bands) ASSERT_TRUE(band >= 0.0f && band <= 1.0f) << n;
  }
}

TEST(Levels, ScaleEndpoints) {
  EXPECT_EQ(level_scale(0.0f), 0.0f);
  EXPECT_EQ(level_scale(0.0001f), 0.0f);
  EXPECT_EQ(level_scale(0.1f), 1.0f);
  EXPECT_NEAR(level_scale(0.01f), 2.0f / 3.0f, 1e-6);
}

}  // namespace
}  // namespace parlino::audio
