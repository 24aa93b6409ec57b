/*
 * Keeps one process-wide opener in a function-local static, built by whichever of get or install
 * comes first, so no other static's initialisation order matters. GIO's opener is the default.
 */
#include "platform/url_opener.h"

#include "platform/installed.h"
#include "platform/linux/url_opener.h"

namespace parlino::platform {
namespace {

Installed<UrlOpener>& installed_url_opener() {
  static Installed<UrlOpener> opener([]() -> std::shared_ptr<UrlOpener> { return std::make_shared<linux_desktop::GioUrlOpener>(); });
  return opener;
}

}  // namespace

std::shared_ptr<UrlOpener> url_opener() { return installed_url_opener().get(); }
void install_url_opener(std::shared_ptr<UrlOpener> opener) { installed_url_opener().install(std::move(opener)); }

}  // namespace parlino::platform
