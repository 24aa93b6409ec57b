// The swap script: given to /bin/sh with -c, never written to a file. As "parlino-update" it waits
// for the application to exit, installs the staged release by rename beside the installed one,
// verifies and starts it, and on any failure restores the previous release and, unless interrupted,
// records the failed one (kRolledBackName). As "parlino-verify" it runs only its release check on
// one folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_launcher.h"

namespace parlino::updates::desktop {

extern const std::string_view kSwapScript;

inline constexpr std::string_view kSealName = ".parlino-seal";
inline constexpr std::string_view kReleaseInfoName = "release-info";
inline constexpr std::string_view kIdentifierLine = "identifier=com.parlino.desktop";
// In the updater's folder: the release sequence of the last swap that failed (one decimal line);
// the updater never installs that release again.
inline constexpr std::string_view kRolledBackName = "rolled-back";
// Where the script finds cp, mktemp, mv, rm, sha256sum, setsid and sleep.
inline constexpr std::string_view kDefaultToolPath = "/usr/bin:/bin";

struct SwapArguments {
  std::int64_t parent = 0;
  std::filesystem::path destination;  // the installed release folder
  std::filesystem::path staged;       // the verified unpacked release
  std::filesystem::path log;
  std::string requirement;  // SHA-256 of the staged release's seal, lower-case hex
  std::string version;
  std::uint64_t release_sequence = 0;
  std::filesystem::path rolled_back;  // where a failed swap records release_sequence
};

// The variables of `environment` (a null-terminated "NAME=value" list) that the relaunched app
// needs to start in the person's session: home, user, display, session bus, locale, sound server
// and the app's own PARLINO_ settings. Nothing else is handed on.
std::vector<std::string> session_environment(const char* const* environment);

// The swap of one staged update. The script and the app it relaunches get `session` and PATH set to
// `tool_path`.
platform::ProcessCommand swap_command(const SwapArguments& arguments, std::string_view tool_path,
                                      std::vector<std::string> session);
// The script's release check of one folder: seal, links, unlisted files, identifier, the seal's
// digest against `requirement`, and the version and sequence lines.
platform::ProcessCommand verify_command(const std::filesystem::path& release, std::string_view requirement,
                                        std::string_view version, std::uint64_t release_sequence,
                                        std::string_view tool_path);

}  // namespace parlino::updates::desktop
