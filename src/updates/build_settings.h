// The update settings fixed when the program is built: the update host (host[:port]), the pinned
// update-signing public key (64 hexadecimal digits; empty leaves no usable key) and a file of CA
// certificates the updater trusts beside the system's (empty: none). A program entry of its own
// may replace them before anything reads them; the application's entry keeps the build's.
#pragma once

#include <string>

namespace parlino::updates {

struct UpdateBuildSettings {
  std::string host;
  std::string public_key;
  std::string ca_file;
};

const UpdateBuildSettings& build_settings();
// Before the application starts, from its entry only.
void replace_build_settings(UpdateBuildSettings settings);

}  // namespace parlino::updates
