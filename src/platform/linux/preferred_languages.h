// Preferred languages from the POSIX locale environment, in the order gettext consults it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/preferred_languages.h"

namespace parlino::platform::linux_desktop {

using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The messages locale is the first non-empty of LC_ALL, LC_MESSAGES and LANG. Unless it is missing,
// "C" or "POSIX", a non-empty LANGUAGE (a colon-separated list) takes precedence over it; otherwise
// the list is the messages locale alone, or empty.
std::vector<std::string> languages_from_environment(const EnvironmentLookup& lookup);

class EnvironmentPreferredLanguages final : public PreferredLanguages {
 public:
  std::vector<std::string> languages() const override;
};

}  // namespace parlino::platform::linux_desktop
