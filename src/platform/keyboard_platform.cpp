/*
 * Keeps one keyboard backend for the whole process: the first lookup that finds none builds the
 * X11 one, and installing null makes the next lookup build a new one.
 */
#include "platform/installed.h"
#include "platform/keyboard_tap.h"
#include "platform/linux/x11_keyboard.h"

namespace parlino::platform {
namespace {

Installed<KeyboardPlatform>& installed_keyboard() {
  static Installed<KeyboardPlatform> platform(
      []() -> std::shared_ptr<KeyboardPlatform> { return std::make_shared<linux_desktop::X11Keyboard>(); });
  return platform;
}

}  // namespace

std::shared_ptr<KeyboardPlatform> keyboard_platform() { return installed_keyboard().get(); }
void install_keyboard_platform(std::shared_ptr<KeyboardPlatform> platform) {
  installed_keyboard().install(std::move(platform));
}

}  // namespace parlino::platform
