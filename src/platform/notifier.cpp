/*
 * Gives the whole process one notifier, the freedesktop one by default, through a holder that both
 * public functions share.
 */
#include "platform/notifier.h"

#include "platform/installed.h"
#include "platform/linux/notifier.h"

namespace parlino::platform {
namespace {

Installed<Notifier>& installed_notifier() {
  // The reference returned below stays valid because the static outlives every ordinary caller.
  static Installed<Notifier> notifier(
      []() -> std::shared_ptr<Notifier> { return std::make_shared<linux_desktop::FreedesktopNotifier>(""); });
  return notifier;
}

}  // namespace

std::shared_ptr<Notifier> notifier() { return installed_notifier().get(); }
void install_notifier(std::shared_ptr<Notifier> notifier) { installed_notifier().install(std::move(notifier)); }

}  // namespace parlino::platform
