// The program's item in the desktop's status area (the tray): an icon with a tooltip, a small
// menu, and clicks. Backends: linux/ (a StatusNotifierItem on the session bus) and sim/.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/menu_model.h"

namespace parlino::platform {

enum class MouseButton { Left, Middle, Right };

struct StatusIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width x height pixels, 4 bytes each, rows from the top
  // Only the alpha counts: the desktop's panel decides the colour.
  bool template_image = false;
};

struct StatusItemOptions {
  std::string id;
  std::string tooltip;
  StatusIcon icon;
  std::vector<MenuEntry> menu;  // items and separators
  // Called on the backend's thread; they should only hand the work on.
  std::function<void(std::string_view id)> on_menu;
  std::function<void(MouseButton)> on_click;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  virtual const std::string& id() const = 0;
  // Replaces the whole menu.
  [[nodiscard]] virtual Result<void> set_menu(std::vector<MenuEntry> menu) = 0;
};

class StatusArea {
 public:
  virtual ~StatusArea() = default;
  // Shows the item; fails when the desktop has no status area to show it in. The item goes away
  // with the last reference to it.
  [[nodiscard]] virtual Result<std::shared_ptr<StatusItem>> create(StatusItemOptions options) = 0;
};

// The process-wide status area: the session bus's unless another one was installed.
std::shared_ptr<StatusArea> status_area();
void install_status_area(std::shared_ptr<StatusArea> area);

}  // namespace parlino::platform
