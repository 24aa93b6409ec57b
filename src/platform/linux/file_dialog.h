// The GTK 3 native file chooser (the desktop portal's where GTK uses one), modal and transient
// for the program's own window behind the parent X11 window number; main thread only. The answer
// comes from the chooser's "response" signal in the main loop, never from a nested loop.
#pragma once

#include "platform/file_dialog.h"

namespace parlino::platform::linux_desktop {

class GtkFileDialog final : public FileDialog {
 public:
  void show(const FileDialogRequest& request, Done done) override;
};

}  // namespace parlino::platform::linux_desktop
