// The GTK 3 native file chooser (the desktop portal's where GTK uses one), modal and transient
// for the program's own window behind the parent X11 window number; main thread only.
#pragma once

#include "platform/file_dialog.h"

namespace parlino::platform::linux_desktop {

class GtkFileDialog final : public FileDialog {
 public:
  [[nodiscard]] Result<std::optional<std::string>> run(const FileDialogRequest& request) override;
};

}  // namespace parlino::platform::linux_desktop
