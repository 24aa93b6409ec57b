#include "platform/file_reveal.h"

#include "platform/installed.h"
#include "platform/linux/file_reveal.h"

namespace parlino::platform {
namespace {

Installed<FileReveal>& installed_file_reveal() {
  static Installed<FileReveal> reveal(
      []() -> std::shared_ptr<FileReveal> { return std::make_shared<linux_desktop::DesktopFileReveal>(); });
  return reveal;
}

}  // namespace

std::shared_ptr<FileReveal> file_reveal() { return installed_file_reveal().get(); }
void install_file_reveal(std::shared_ptr<FileReveal> reveal) { installed_file_reveal().install(std::move(reveal)); }

}  // namespace parlino::platform
