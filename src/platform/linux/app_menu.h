// Application menus on the desktop's global menu bar: the menus exported through dbusmenu at
// /com/canonical/menu/<XID> and registered for the window with com.canonical.AppMenu.Registrar.
// Without a registrar the desktop shows no application menus. The bus work runs on a thread of
// its own ("parlino-menu-bus"); the About window is GTK's.
#pragma once

#include <memory>

#include "platform/menu_bar.h"

namespace parlino::platform::linux_desktop {

class GlibLoopThread;

class AppMenuRegistrarHost final : public MenuBarHost {
 public:
  AppMenuRegistrarHost();
  ~AppMenuRegistrarHost() override;
  [[nodiscard]] Result<std::shared_ptr<ExportedMenuBar>> export_menu(
      std::uint64_t window_id, const MenuBar& bar, std::function<void(std::string_view id)> on_choose) override;
  [[nodiscard]] Result<void> show_about(const AboutInfo& about) override;

 private:
  std::shared_ptr<GlibLoopThread> loop_;
};

}  // namespace parlino::platform::linux_desktop
