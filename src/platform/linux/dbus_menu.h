// A menu exported on the session bus under com.canonical.dbusmenu (libdbusmenu-glib), for a
// status item or a window's application menu. Lives on one GlibLoopThread: create, change and
// destroy it there. Choices ("clicked" events) are read from the incoming calls by a filter on
// the connection and reported on the bus's worker thread: the library itself would deliver them
// through the process's default main context, which only a GTK main loop runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/menu_model.h"

typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMessage GDBusMessage;

namespace parlino::platform::linux_desktop {

class DbusMenu {
 public:
  // `bus` is the session bus connection the library serves on.
  DbusMenu(GDBusConnection* bus, std::string object_path, std::function<void(std::string_view id)> on_choose);
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  const std::string& object_path() const { return path_; }
  // Whether the menu object answers on the bus yet: the library takes its bus asynchronously, through
  // a worker thread and then the loop, so it is not served when the constructor returns.
  bool served() const;
  // Replaces the whole menu; the entries become the root's children.
  void set_entries(const std::vector<MenuEntry>& entries);

 private:
  // What the filter needs, shared with it: it may still run while the menu goes.
  struct Choices {
    std::string path;
    std::function<void(std::string_view)> on_choose;
    std::mutex mutex;
    std::map<int, std::string> ids;  // dbusmenu item number → entry id
  };
  static GDBusMessage* watch_events(GDBusConnection*, GDBusMessage* message, int incoming, void* data);
  DbusmenuMenuitem* build(const MenuEntry& entry, std::map<int, std::string>& ids);

  std::string path_;
  GDBusConnection* bus_;
  std::shared_ptr<Choices> choices_;
  unsigned filter_ = 0;
  DbusmenuServer* server_;
  DbusmenuMenuitem* root_ = nullptr;
};

}  // namespace parlino::platform::linux_desktop
