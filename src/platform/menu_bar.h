// The application's menu bar: the default one the desktop starts from (application, File, Edit,
// View, Window and Help menus), and the menu bar exported for the main window. Backends: linux/
// (a dbusmenu server registered with com.canonical.AppMenu.Registrar for the window's XID) and sim/.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/menu_model.h"

namespace parlino::platform {

// Ids of the default menu bar's entries.
inline constexpr std::string_view kStandardAboutId = "standard.about";
inline constexpr std::string_view kStandardServicesId = "standard.services";
inline constexpr std::string_view kStandardHideId = "standard.hide";
inline constexpr std::string_view kStandardHideOthersId = "standard.hide_others";
inline constexpr std::string_view kStandardShowAllId = "standard.show_all";
inline constexpr std::string_view kStandardQuitId = "standard.quit";
inline constexpr std::string_view kStandardCloseId = "standard.close_window";
inline constexpr std::string_view kStandardMinimizeId = "standard.minimize";
inline constexpr std::string_view kStandardZoomId = "standard.zoom";

struct MenuBar {
  std::vector<MenuEntry> menus;  // top-level entries, each normally a submenu

  // The default menu bar of an application called `name`.
  static MenuBar default_for(std::string_view name);
  // The standard item `which` with the desktop's own label and state.
  static MenuEntry standard(StandardItem which, std::string_view application_name);
  bool operator==(const MenuBar&) const = default;
};

// What the About window shows.
struct AboutInfo {
  std::string name;
  std::string version;
  std::string copyright;  // empty: none
  std::string author;     // empty: none
  bool operator==(const AboutInfo&) const = default;
};

class ExportedMenuBar {
 public:
  virtual ~ExportedMenuBar() = default;
  // Replaces the exported menus (after a relabelling).
  [[nodiscard]] virtual Result<void> update(const MenuBar& bar) = 0;
};

class MenuBarHost {
 public:
  virtual ~MenuBarHost() = default;
  // Exports `bar` as the application menu of the window `window_id`; chosen ids reach `on_choose`
  // on the backend's thread. Fails when the desktop shows no application menus.
  [[nodiscard]] virtual Result<std::shared_ptr<ExportedMenuBar>> export_menu(
      std::uint64_t window_id, const MenuBar& bar, std::function<void(std::string_view id)> on_choose) = 0;
  // Main thread: the desktop's About window for the application.
  [[nodiscard]] virtual Result<void> show_about(const AboutInfo& about) = 0;
};

// The process-wide host: the session bus's unless another one was installed.
std::shared_ptr<MenuBarHost> menu_bar_host();
void install_menu_bar_host(std::shared_ptr<MenuBarHost> host);

}  // namespace parlino::platform
