/*
 * Turns text into 16 kHz samples by having an external synthesizer write a WAV file, then walking
 * that file's RIFF chunks. The rate read from the format chunk sets up the resampling of the audio
 * data. The parser reports an unusable or unreadable file as an empty vector, which the speaking
 * step turns into an absent result with a reason.
 */
#include "support/spoken_audio.h"

#include <fstream>
#include <iterator>

#include "audio/capture.h"
#include "support/process.h"

namespace parlino::test {

std::vector<std::int16_t> wav_at_16k(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto u32 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(bytes[at])) | std::uint32_t(std::uint8_t(bytes[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(bytes[at + 2])) << 16 | std::uint32_t(std::uint8_t(bytes[at + 3])) << 24;
  };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return {};
  std::uint32_t rate = 0;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t size = u32(at + 4);
    const std::size_t body = at + 8;
    if (bytes.compare(at, 4, "fmt ") == 0 && body + 8 <= bytes.size()) rate = u32(body + 4);
    // Data met before the rate is known is passed over, so the format chunk has to come first.
    if (bytes.compare(at, 4, "data") == 0 && rate > 0) {
      // A declared size that runs past the end of the file is cut to the bytes present.
      const std::size_t end = std::min<std::size_t>(bytes.size(), body + size);
      std::vector<float> mono;
      for (std::size_t i = body; i + 1 < end; i += 2)
        mono.push_back(static_cast<std::int16_t>(std::uint8_t(bytes[i]) | std::uint8_t(bytes[i + 1]) << 8) / 32768.0f);
      audio::LinearResampler resampler(rate);
      return resampler.process(mono);
    }
    // Chunks are padded to even length: a body at 20 with size 5 puts the next header at 26.
    at = body + size + (size & 1);
  }
  return {};
}

std::optional<std::vector<std::int16_t>> spoken(const std::string& text, const std::filesystem::path& dir,
                                                std::string& why_not) {
  const auto espeak = testing::find_program("espeak-ng");
  if (!espeak) {
    why_not = "espeak-ng is not installed";
    return std::nullopt;
  }
  const auto wav = dir / "speech.wav";
  const auto made = testing::run_process(*espeak, {"-w", wav.string(), text});
  auto pcm = wav_at_16k(wav);
  if (made.exit_status != 0 || pcm.empty()) {
    why_not = "espeak-ng did not speak: " + made.standard_error;
    return std::nullopt;
  }
  return pcm;
}

}  // namespace parlino::test
