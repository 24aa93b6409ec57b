// The login fallback's entry, a property list: seventeen lines starting the executable with one argument.
#pragma once

#include <string>
#include <string_view>

namespace parlino::autostart::fallback_entry {

inline constexpr std::string_view kLabel = "com.parlino.desktop.login";

// "&", "<", ">" and the double quote as entities, in that order; apostrophes stay.
std::string xml_escape(std::string_view text);
// The executable's bytes are read as UTF-8 with invalid sequences replaced.
std::string fallback_entry_body(std::string_view executable, std::string_view argument);

}  // namespace parlino::autostart::fallback_entry
