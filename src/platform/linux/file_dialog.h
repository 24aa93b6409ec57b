// The GTK 3 file chooser, transient for the parent X11 window.
#pragma once

#include "platform/file_dialog.h"

namespace parlino::platform::linux_desktop {

class GtkFileDialog final : public FileDialog {
 public:
  [[nodiscard]] Result<std::optional<std::string>> run(const FileDialogRequest& request) override;
};

}  // namespace parlino::platform::linux_desktop
