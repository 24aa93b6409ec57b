// Speech for tests: a text spoken by espeak-ng into a WAV file and read back as 16 kHz mono samples.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace parlino::test {

// A 16-bit mono WAV file's samples at 16 kHz; empty when it is not such a file.
std::vector<std::int16_t> wav_at_16k(const std::filesystem::path& file);

// `text` spoken by espeak-ng (its WAV written in `dir`); none, with the reason in `why_not`, when
// espeak-ng is missing or fails.
std::optional<std::vector<std::int16_t>> spoken(const std::string& text, const std::filesystem::path& dir,
                                                std::string& why_not);

}  // namespace parlino::test
