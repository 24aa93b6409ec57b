#include "platform/file_dialog.h"

#include "platform/installed.h"
#include "platform/linux/file_dialog.h"

namespace parlino::platform {
namespace {

Installed<FileDialog>& installed_file_dialog() {
  static Installed<FileDialog> dialog(
      []() -> std::shared_ptr<FileDialog> { return std::make_shared<linux_desktop::GtkFileDialog>(); });
  return dialog;
}

}  // namespace

std::shared_ptr<FileDialog> file_dialog() { return installed_file_dialog().get(); }
void install_file_dialog(std::shared_ptr<FileDialog> dialog) { installed_file_dialog().install(std::move(dialog)); }

}  // namespace parlino::platform
