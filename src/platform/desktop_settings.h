// The desktop's own settings panes for a permission, by the desktop in XDG_CURRENT_DESKTOP: GNOME,
// KDE and XFCE have panes for accessibility and for the microphone. A pane's program is started
// detached and never waited for.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.h"
#include "platform/process_launcher.h"

namespace parlino::platform {

class DesktopSettings {
 public:
  // The command for `permission` ("accessibility", "event_posting", "microphone") on `desktops`
  // (XDG_CURRENT_DESKTOP's colon-separated names); none for another permission or desktop. The
  // program is a name, looked up on the search path when started.
  static std::optional<ProcessCommand> pane_command(std::string_view permission, std::string_view desktops);
  // Starts the pane on this desktop through the process launcher; fails when there is none or its
  // program is missing or does not start.
  [[nodiscard]] static Result<void> open(std::string_view permission);
};

}  // namespace parlino::platform
