/*
 * Keeps the process-wide login fallback in one holder shared by reading and installing; the
 * default maker returns null, so callers must be ready for a null pointer.
 */
#include "platform/login_fallback.h"

#include "platform/installed.h"

namespace parlino::platform {
namespace {

Installed<LoginFallback>& installed_fallback() {
  static Installed<LoginFallback> fallback([]() -> std::shared_ptr<LoginFallback> { return nullptr; });
  return fallback;
}

}  // namespace

std::shared_ptr<LoginFallback> login_fallback() { return installed_fallback().get(); }
void install_login_fallback(std::shared_ptr<LoginFallback> fallback) {
  installed_fallback().install(std::move(fallback));
}

}  // namespace parlino::platform
