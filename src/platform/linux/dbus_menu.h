// A menu exported on the session bus under com.canonical.dbusmenu (libdbusmenu-glib), for a
// status item or a window's application menu. Lives on one GlibLoopThread: create, change and
// destroy it there; choices are reported there.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/menu_model.h"

typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace parlino::platform::linux_desktop {

class DbusMenu {
 public:
  DbusMenu(std::string object_path, std::function<void(std::string_view id)> on_choose);
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  const std::string& object_path() const { return path_; }
  // Replaces the whole menu; the entries become the root's children.
  void set_entries(const std::vector<MenuEntry>& entries);

 private:
  static void activated(DbusmenuMenuitem* item, unsigned timestamp, void* self);
  DbusmenuMenuitem* build(const MenuEntry& entry);

  std::string path_;
  std::function<void(std::string_view)> on_choose_;
  DbusmenuServer* server_;
  DbusmenuMenuitem* root_ = nullptr;
};

}  // namespace parlino::platform::linux_desktop
