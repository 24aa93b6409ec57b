/*
 * Gives the whole process one set of native dialogs, GTK's by default, through a holder that both
 * public functions share.
 */
#include "platform/native_dialogs.h"

#include "platform/installed.h"
#include "platform/linux/native_dialogs.h"

namespace parlino::platform {
namespace {

Installed<NativeDialogs>& installed_native_dialogs() {
  // A function-local static, so it exists before its first use from any other file's initialiser.
  static Installed<NativeDialogs> dialogs(
      []() -> std::shared_ptr<NativeDialogs> { return std::make_shared<linux_desktop::GtkNativeDialogs>(); });
  return dialogs;
}

}  // namespace

std::shared_ptr<NativeDialogs> native_dialogs() { return installed_native_dialogs().get(); }
void install_native_dialogs(std::shared_ptr<NativeDialogs> dialogs) {
  installed_native_dialogs().install(std::move(dialogs));
}

}  // namespace parlino::platform
