// The user's preferred interface languages, most preferred first, as the desktop reports them.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace parlino::platform {

class PreferredLanguages {
 public:
  virtual ~PreferredLanguages() = default;
  virtual std::vector<std::string> languages() const = 0;
};

// The process-wide source: the Linux desktop backend unless another one was installed.
std::shared_ptr<const PreferredLanguages> preferred_languages();
void install_preferred_languages(std::shared_ptr<const PreferredLanguages> source);

}  // namespace parlino::platform
