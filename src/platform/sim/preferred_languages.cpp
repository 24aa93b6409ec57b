/*
 * Guards one list of languages with a mutex; readers get a copy, which a later set() does not
 * change.
 */
#include "platform/sim/preferred_languages.h"

namespace parlino::platform::sim {

std::vector<std::string> SimPreferredLanguages::languages() const {
  std::lock_guard lock(mutex_);
  return languages_;
}

void SimPreferredLanguages::set(std::vector<std::string> languages) {
  std::lock_guard lock(mutex_);
  languages_ = std::move(languages);
}

}  // namespace parlino::platform::sim
