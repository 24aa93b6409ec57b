/*
 * Builds the default menus as plain values and exports nothing itself. default_for lays out the
 * top-level menus and fills the application menu through standard, which gives each
 * desktop-defined item its id, label and enabled state. The application name ends up in the menu
 * title and in the About, Hide and Quit labels.
 */
#include "platform/menu_bar.h"

#include <fmt/format.h>

namespace parlino::platform {

MenuEntry MenuBar::standard(StandardItem which, std::string_view name) {
  switch (which) {
    case StandardItem::About:
      return MenuEntry::standard_item(which, std::string(kStandardAboutId), fmt::format("About {}", name), true);
    case StandardItem::Services:
      return MenuEntry::standard_item(which, std::string(kStandardServicesId), "Services", false);
    case StandardItem::Hide:
      return MenuEntry::standard_item(which, std::string(kStandardHideId), fmt::format("Hide {}", name), true);
    case StandardItem::HideOthers:
      return MenuEntry::standard_item(which, std::string(kStandardHideOthersId), "Hide Others", false);
    case StandardItem::ShowAll:
      return MenuEntry::standard_item(which, std::string(kStandardShowAllId), "Show All", true);
    case StandardItem::None:
      // None has no label of its own, so it leaves the switch and becomes a separator.
      break;
  }
  return MenuEntry::separator();
}

MenuBar MenuBar::default_for(std::string_view name) {
  using E = MenuEntry;
  // Quit has no StandardItem value, so it is an ordinary item whose `standard` stays None; the
  // name "Parlino" gives the label "Quit Parlino".
  auto quit = E::item(std::string(kStandardQuitId), fmt::format("Quit {}", name), "Control+q");
  return MenuBar{{
      E::submenu("menu.application", std::string(name),
                 {standard(StandardItem::About, name), E::separator(), standard(StandardItem::Services, name),
                  E::separator(), standard(StandardItem::Hide, name), standard(StandardItem::HideOthers, name),
                  standard(StandardItem::ShowAll, name), E::separator(), quit}),
      E::submenu("menu.file", "File", {E::item(std::string(kStandardCloseId), "Close Window", "Control+w")}),
      // Editing and viewing keys stay the web view's own.
      E::submenu("menu.edit", "Edit", {}),
      E::submenu("menu.view", "View", {}),
      E::submenu("menu.window", "Window", {E::item(std::string(kStandardMinimizeId), "Minimize"), E::item(std::string(kStandardZoomId), "Zoom")}),
      E::submenu("menu.help", "Help", {}),
  }};
}

}  // namespace parlino::platform
