/*
 * Keeps one process-wide source of preferred languages in a function-local static and forwards
 * lookups and replacements to it.
 */
#include "platform/preferred_languages.h"

#include "platform/installed.h"
#include "platform/linux/preferred_languages.h"

namespace parlino::platform {

namespace {

Installed<const PreferredLanguages>& installed_preferred_languages() {
  // The static is initialised on the first call, even with several threads, so no initialisation
  // order between files matters.
  static Installed<const PreferredLanguages> source([]() -> std::shared_ptr<const PreferredLanguages> {
    return std::make_shared<linux_desktop::EnvironmentPreferredLanguages>();
  });
  return source;
}

}  // namespace

std::shared_ptr<const PreferredLanguages> preferred_languages() { return installed_preferred_languages().get(); }
void install_preferred_languages(std::shared_ptr<const PreferredLanguages> source) {
  installed_preferred_languages().install(std::move(source));
}

}  // namespace parlino::platform
