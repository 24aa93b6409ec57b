// The recording WAV file: canonical 44-byte header, PCM 16 kHz mono 16-bit, written atomically
// (".wav.tmp", synced, renamed) and read back with strict checks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace parlino::history::wav {

inline constexpr std::size_t kHeaderBytes = 44;
// A header and at most 1800 s of audio: the largest file read back.
inline constexpr std::uint64_t kMaxReadBytes = 57'600'044;

// The canonical header for `samples` samples.
std::vector<std::uint8_t> header(std::uint32_t samples);

// Paths of the archive of `id` in `directory`.
std::filesystem::path final_path(const std::filesystem::path& directory, std::string_view id);
std::filesystem::path temporary_path(const std::filesystem::path& directory, std::string_view id);
// The earlier archive kept as a hard link while a new one is linked to its row.
std::filesystem::path previous_path(const std::filesystem::path& directory, std::string_view id);

// What `write_atomic` replaced: whether an earlier archive now waits as `previous_path`.
struct Written {
  std::filesystem::path path;
  bool kept_previous = false;
};

// Creates the directory owner-only when missing, writes `<id>.wav.tmp` (0600) through an 8 KiB
// buffer, syncs it, keeps an existing `<id>.wav` as `<id>.wav.prev` and renames the new file over
// it, then syncs the directory.
[[nodiscard]] Result<Written> write_atomic(const std::filesystem::path& directory, std::string_view id,
                                           std::span<const std::int16_t> samples);
// Settles the outcome of `write_atomic`: `keep` removes the earlier archive, otherwise it returns
// to its place (or the new file goes when there was none). Failures are ignored.
void settle(const std::filesystem::path& directory, std::string_view id, const Written& written, bool keep);

// The samples of a stored recording, after the size, header, format, alignment and length checks.
[[nodiscard]] Result<std::vector<std::int16_t>> read(const std::filesystem::path& path);

}  // namespace parlino::history::wav
