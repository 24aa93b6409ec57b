// Level metering of 16 kHz PCM chunks: an overall level and five speech bands on a log scale, and
// the shared meter that holds the latest values as integers 0..1000.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

namespace parlino::audio {

struct VisualLevels {
  float level = 0.0f;
  std::array<float, 5> bands{};
};

// The levels of one chunk of 16 kHz signed 16-bit samples. Pure.
VisualLevels visual_levels(std::span<const std::int16_t> chunk);

// A linear amplitude (1.0 = full scale) on the 0..1 scale: -80 dBFS gives 0, -20 dBFS gives 1.
float level_scale(float amplitude);

class AudioMeter {
 public:
  // Stores the six values as round(v x 1000), halves away from zero, each with its own store.
  void store(const VisualLevels& levels);
  // level, then bands 0 to 4.
  std::array<std::uint32_t, 6> load() const;
  std::uint32_t level() const { return values_[0].load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<std::uint32_t>, 6> values_{};
};

}  // namespace parlino::audio
