// Registration of the application's URL scheme for the user: a desktop entry under
// $XDG_DATA_HOME/applications that handles x-scheme-handler/<scheme> by starting the program
// with the URL, which the single-instance guard then hands to the running instance.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace parlino::shell {

struct UrlSchemeEntry {
  std::string_view product_id;    // names the file: <product_id>.desktop
  std::string_view display_name;
  std::string_view scheme;        // "parlino"
  std::filesystem::path executable;
};

// Writes the entry (atomically, only when it changed) and returns its path.
[[nodiscard]] Result<std::filesystem::path> register_url_scheme(const UrlSchemeEntry& entry);

}  // namespace parlino::shell
