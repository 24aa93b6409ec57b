#include "platform/foreground_window.h"
#include "platform/installed.h"
#include "platform/keyboard_tap.h"
#include "platform/linux/x11_foreground.h"
#include "platform/linux/x11_keyboard.h"

namespace parlino::platform {
namespace {

Installed<KeyboardPlatform>& installed_keyboard() {
  static Installed<KeyboardPlatform> platform(
      []() -> std::shared_ptr<KeyboardPlatform> { return std::make_shared<linux_desktop::X11Keyboard>(); });
  return platform;
}
Installed<ForegroundWindow>& installed_foreground() {
  static Installed<ForegroundWindow> source(
      []() -> std::shared_ptr<ForegroundWindow> { return std::make_shared<linux_desktop::X11Foreground>(); });
  return source;
}

}  // namespace

std::shared_ptr<KeyboardPlatform> keyboard_platform() { return installed_keyboard().get(); }
void install_keyboard_platform(std::shared_ptr<KeyboardPlatform> platform) {
  installed_keyboard().install(std::move(platform));
}
std::shared_ptr<ForegroundWindow> foreground_window() { return installed_foreground().get(); }
void install_foreground_window(std::shared_ptr<ForegroundWindow> source) {
  installed_foreground().install(std::move(source));
}

}  // namespace parlino::platform
