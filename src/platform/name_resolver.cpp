/*
 * Gives the whole process one name resolver, the system's by default, through a holder shared by
 * both public functions.
 */
#include "platform/name_resolver.h"

#include "platform/installed.h"
#include "platform/linux/name_resolver.h"

namespace parlino::platform {
namespace {

Installed<NameResolver>& installed_name_resolver() {
  // Built on the first call, which the language makes safe between threads.
  static Installed<NameResolver> resolver(
      []() -> std::shared_ptr<NameResolver> { return std::make_shared<linux_desktop::SystemNameResolver>(); });
  return resolver;
}

}  // namespace

std::shared_ptr<NameResolver> name_resolver() { return installed_name_resolver().get(); }
void install_name_resolver(std::shared_ptr<NameResolver> resolver) { installed_name_resolver().install(std::move(resolver)); }

}  // namespace parlino::platform
