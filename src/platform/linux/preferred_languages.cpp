#include "platform/linux/preferred_languages.h"

#include <cstdlib>
#include <string_view>

namespace parlino::platform::linux_desktop {

std::vector<std::string> languages_from_environment(const EnvironmentLookup& lookup) {
  std::optional<std::string> messages_locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = lookup(name); value && !value->empty()) {
      messages_locale = std::move(value);
      break;
    }
  }
  if (!messages_locale || *messages_locale == "C" || *messages_locale == "POSIX") return {};

  std::vector<std::string> out;
  if (auto language = lookup("LANGUAGE"); language && !language->empty()) {
    std::string_view rest = *language;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      if (auto entry = rest.substr(0, colon); !entry.empty()) out.emplace_back(entry);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  if (out.empty()) out.push_back(std::move(*messages_locale));
  return out;
}

std::vector<std::string> EnvironmentPreferredLanguages::languages() const {
  return languages_from_environment([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
}

}  // namespace parlino::platform::linux_desktop
