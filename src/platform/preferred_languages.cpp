#include "platform/preferred_languages.h"

#include "platform/installed.h"
#include "platform/linux/preferred_languages.h"

namespace parlino::platform {

namespace {

Installed<const PreferredLanguages>& installed() {
  static Installed<const PreferredLanguages> source([]() -> std::shared_ptr<const PreferredLanguages> {
    return std::make_shared<linux_desktop::EnvironmentPreferredLanguages>();
  });
  return source;
}

}  // namespace

std::shared_ptr<const PreferredLanguages> preferred_languages() { return installed().get(); }
void install_preferred_languages(std::shared_ptr<const PreferredLanguages> source) {
  installed().install(std::move(source));
}

}  // namespace parlino::platform
