#include "platform/preferred_languages.h"

#include <mutex>

#include "platform/linux/preferred_languages.h"

namespace parlino::platform {

namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<const PreferredLanguages> source = std::make_shared<linux_desktop::EnvironmentPreferredLanguages>();
};

Installed& installed() {
  static Installed i;
  return i;
}

}  // namespace

std::shared_ptr<const PreferredLanguages> preferred_languages() {
  auto& i = installed();
  std::lock_guard lock(i.mutex);
  return i.source;
}

void install_preferred_languages(std::shared_ptr<const PreferredLanguages> source) {
  auto& i = installed();
  std::lock_guard lock(i.mutex);
  i.source = std::move(source);
}

}  // namespace parlino::platform
