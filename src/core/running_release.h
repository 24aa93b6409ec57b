// The release this program runs as: its version text and release sequence. The build settings
// write them into the program; a program started from an installed release folder ("parlino"
// with its release-info, as an update installs it) runs as that release-info names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace parlino {

struct RunningRelease {
  std::string version;
  std::uint64_t sequence = 0;
  friend bool operator==(const RunningRelease&, const RunningRelease&) = default;
};

inline constexpr std::string_view kReleaseFolderName = "parlino";
inline constexpr std::string_view kReleaseInfoFile = "release-info";
inline constexpr std::string_view kReleaseIdentifierLine = "identifier=com.parlino.desktop";

// The version and sequence the build settings wrote into the program.
RunningRelease build_release();

// The release a release-info text names: its identifier line, a version of 1 to 96 ASCII letters,
// digits, "+", "-", "." or "_", and a non-zero decimal release sequence; none otherwise.
std::optional<RunningRelease> parse_release_info(std::string_view text);

// The release of the program at `executable`: its folder's release-info when that folder is an
// installed release, else the build's.
RunningRelease release_of(const std::filesystem::path& executable);

// The release of the running program (read once, from /proc/self/exe).
const RunningRelease& running_release();

}  // namespace parlino
