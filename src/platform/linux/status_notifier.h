// The status item as a StatusNotifierItem on the session bus: a name of its own, the item at
// /StatusNotifierItem, its menu through dbusmenu at /MenuBar, registered with the panel's
// org.kde.StatusNotifierWatcher. Without a watcher there is no status area. The bus work runs
// on a thread of its own ("parlino-tray-bus").
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/status_item.h"

namespace parlino::platform::linux_desktop {

class GlibLoopThread;

// The icon as the item sends it: ARGB32 in network byte order. A template icon is painted white,
// or black when the desktop prefers a light colour scheme.
std::vector<std::uint8_t> status_icon_argb(const StatusIcon& icon, bool light_scheme);

class StatusNotifierArea final : public StatusArea {
 public:
  StatusNotifierArea();
  ~StatusNotifierArea() override;
  [[nodiscard]] Result<std::shared_ptr<StatusItem>> create(StatusItemOptions options) override;

 private:
  std::shared_ptr<GlibLoopThread> loop_;
};

}  // namespace parlino::platform::linux_desktop
