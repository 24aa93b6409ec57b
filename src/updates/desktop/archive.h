// The update archive: inspection of every entry before anything is written, unpacking of the
// inspected entries into a new folder, and the seal that lists the unpacked files' digests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace parlino::updates::desktop {

inline constexpr std::size_t kMaxArchiveEntries = 8192;
inline constexpr std::uint64_t kMaxArchiveBytes = 536870912;
inline constexpr std::uint64_t kMaxReleaseInfoBytes = 262144;
inline constexpr std::string_view kBundleIdentifier = "com.parlino.desktop";
inline constexpr std::string_view kArchiveRoot = "parlino";

// A relative path under the archive root, none to skip the entry, or an error.
[[nodiscard]] Result<std::optional<std::filesystem::path>> safe_zip_path(std::string_view name);

// Inspects the archive and unpacks it into `destination` (which exists), then writes the seal.
// Answers the unpacked release folder.
[[nodiscard]] Result<std::filesystem::path> unpack_update(const std::filesystem::path& archive,
                                                          const std::filesystem::path& destination);

// Writes `.parlino-seal` in `release`: a sha256sum line for every other file, paths relative to
// the folder, in byte order. Answers the seal's own SHA-256 as lower-case hex.
[[nodiscard]] Result<std::string> write_seal(const std::filesystem::path& release);

}  // namespace parlino::updates::desktop
