// Puts the process into a known interface language for a test.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "locale/locale.h"
#include "platform/preferred_languages.h"
#include "platform/sim/preferred_languages.h"

namespace parlino::locale::fixture {

inline UiLanguagePreference tag(std::string_view t) { return *UiLanguagePreference::parse(t); }

// Installs simulated preferred languages and returns them for the test to change.
inline std::shared_ptr<platform::sim::SimPreferredLanguages> simulate_preferred_languages(
    std::vector<std::string> languages = {}) {
  auto sim = std::make_shared<platform::sim::SimPreferredLanguages>(std::move(languages));
  platform::install_preferred_languages(sim);
  return sim;
}

inline void use_language(std::string_view t) { initialize(tag(t)); }

}  // namespace parlino::locale::fixture
