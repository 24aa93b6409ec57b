// Menus as plain values: what the status item and the application menu show, before a backend
// exports them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace parlino::platform {

// The items whose behaviour the desktop, not the program, defines.
enum class StandardItem { None, About, Services, Hide, HideOthers, ShowAll };

struct MenuEntry {
  enum class Kind { Item, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;     // reported when the item is chosen; a submenu's id names it
  std::string label;  // a submenu's title
  bool enabled = true;
  std::string shortcut;  // "Control+Q"-style; empty: none
  StandardItem standard = StandardItem::None;
  std::vector<MenuEntry> children;  // Submenu only

  static MenuEntry item(std::string id, std::string label, std::string shortcut = {}) {
    MenuEntry e;
    e.id = std::move(id);
    e.label = std::move(label);
    e.shortcut = std::move(shortcut);
    return e;
  }
  static MenuEntry separator() {
    MenuEntry e;
    e.kind = Kind::Separator;
    return e;
  }
  static MenuEntry submenu(std::string id, std::string title, std::vector<MenuEntry> children) {
    MenuEntry e;
    e.kind = Kind::Submenu;
    e.id = std::move(id);
    e.label = std::move(title);
    e.children = std::move(children);
    return e;
  }
  static MenuEntry standard_item(StandardItem which, std::string id, std::string label, bool enabled) {
    MenuEntry e = item(std::move(id), std::move(label));
    e.standard = which;
    e.enabled = enabled;
    return e;
  }
  bool operator==(const MenuEntry&) const = default;
};

}  // namespace parlino::platform
