#include "platform/clipboard.h"
#include "platform/installed.h"
#include "platform/key_poster.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_key_poster.h"

namespace parlino::platform {
namespace {

// Destroyed at exit, so that clipboard content we still own reaches a clipboard manager.
Installed<Clipboard>& installed_clipboard() {
  static Installed<Clipboard> backend(
      []() -> std::shared_ptr<Clipboard> { return std::make_shared<linux_desktop::X11Clipboard>(); });
  return backend;
}
Installed<KeyPoster>& installed_key_poster() {
  static auto* poster = new Installed<KeyPoster>(
      []() -> std::shared_ptr<KeyPoster> { return std::make_shared<linux_desktop::X11KeyPoster>(); });
  return *poster;
}

}  // namespace

std::shared_ptr<Clipboard> clipboard() { return installed_clipboard().get(); }
void install_clipboard(std::shared_ptr<Clipboard> backend) { installed_clipboard().install(std::move(backend)); }
std::shared_ptr<KeyPoster> key_poster() { return installed_key_poster().get(); }
void install_key_poster(std::shared_ptr<KeyPoster> poster) { installed_key_poster().install(std::move(poster)); }

}  // namespace parlino::platform
