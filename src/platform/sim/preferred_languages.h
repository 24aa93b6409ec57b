// Simulated preferred languages: a list that tests and probes set.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/preferred_languages.h"

namespace parlino::platform::sim {

class SimPreferredLanguages final : public PreferredLanguages {
 public:
  explicit SimPreferredLanguages(std::vector<std::string> languages = {}) : languages_(std::move(languages)) {}
  std::vector<std::string> languages() const override;
  void set(std::vector<std::string> languages);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> languages_;
};

}  // namespace parlino::platform::sim
