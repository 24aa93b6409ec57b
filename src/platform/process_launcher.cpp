/*
 * Holds the launcher shared by the whole process; lookups and installations both go through one
 * function-local static.
 */
#include "platform/process_launcher.h"

#include "platform/installed.h"
#include "platform/linux/process_launcher.h"

namespace parlino::platform {
namespace {

Installed<ProcessLauncher>& installed_process_launcher() {
  // Both functions below must reach this same object, otherwise an installed launcher would not be
  // the one handed out.
  static Installed<ProcessLauncher> launcher(
      []() -> std::shared_ptr<ProcessLauncher> { return std::make_shared<linux_desktop::SpawnProcessLauncher>(); });
  return launcher;
}

}  // namespace

std::shared_ptr<ProcessLauncher> process_launcher() { return installed_process_launcher().get(); }
void install_process_launcher(std::shared_ptr<ProcessLauncher> launcher) {
  installed_process_launcher().install(std::move(launcher));
}

}  // namespace parlino::platform
