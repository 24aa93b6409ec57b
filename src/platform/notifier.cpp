#include "platform/notifier.h"

#include <mutex>

#include "platform/linux/notifier.h"

namespace parlino::platform {
namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<Notifier> notifier;
};
Installed& installed() {
  static Installed i;
  return i;
}

}  // namespace

std::shared_ptr<Notifier> notifier() {
  auto& i = installed();
  std::lock_guard lock(i.mutex);
  if (!i.notifier) i.notifier = std::make_shared<linux_desktop::FreedesktopNotifier>("");
  return i.notifier;
}

void install_notifier(std::shared_ptr<Notifier> notifier) {
  auto& i = installed();
  std::lock_guard lock(i.mutex);
  i.notifier = std::move(notifier);
}

}  // namespace parlino::platform
