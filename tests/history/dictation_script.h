// The dictations of the crash test, made from a seed the same way in the test and in its child
// program: the recording id, the PCM, how the PCM arrives and in which order the finish archives
// and commits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace parlino::test::crash {

inline constexpr std::string_view kAccount = "https://api.example:crash";
inline constexpr std::string_view kTargetApp = "Notes";

// splitmix64: a small generator whose output depends only on its state.
inline std::uint64_t mix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

struct Dictation {
  std::string id;  // a UUID v4 text
  std::vector<std::int16_t> pcm;
  std::size_t chunks = 1;  // the PCM reaches the capture in this many appends
  bool commit_first = false;
  std::string raw_text;
  std::string final_text;
};

// Dictation `index` of the script `seed`; even seeds archive first, odd ones commit first.
inline Dictation dictation(std::uint64_t seed, std::uint64_t index) {
  std::uint64_t state = seed * 1'000'003 + index;
  Dictation d;
  const std::uint64_t a = mix(state), b = mix(state);
  d.id = fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                     0x8000 | (b >> 48 & 0x3fff), b & 0xffffffffffffull);
  d.pcm.resize(4000 + mix(state) % 20000);
  for (auto& sample : d.pcm) sample = static_cast<std::int16_t>(mix(state) >> 48);
  d.chunks = 1 + mix(state) % 4;
  d.commit_first = (seed + index) % 2 == 1;
  d.raw_text = fmt::format("dictation {} {}", seed, index);
  d.final_text = fmt::format("Dictation {}, number {}.", seed, index);
  return d;
}

}  // namespace parlino::test::crash
