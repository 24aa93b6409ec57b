// Registration of the application's URL scheme for the user: a desktop entry under
// $XDG_DATA_HOME/applications that handles x-scheme-handler/<scheme> by starting the program
// with the URL, which the single-instance guard then hands to the running instance, and the
// entry named the scheme's default handler in $XDG_CONFIG_HOME/mimeapps.list, where desktops look
// for it. Under PARLINO_TEST_DATA_ROOT both files live in the root.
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

// Writes the entry and the default (each atomically, only when it changed) and returns the entry's path.
[[nodiscard]] Result<std::filesystem::path> register_url_scheme(const UrlSchemeEntry& entry);

// `text` of a mimeapps.list with `mime_type=desktop_id` in [Default Applications], every other line kept.
std::string with_default_application(std::string_view text, std::string_view mime_type, std::string_view desktop_id);

}  // namespace parlino::shell
