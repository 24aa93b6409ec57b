// A private D-Bus message bus for tests: dbus-daemon with a configuration of its own in a
// temporary directory, without service activation (a missing service is missing at once),
// stopped when the object goes. Tests take names and answer or emit on it as system services do.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/temp_dir.h"

typedef struct _GDBusConnection GDBusConnection;

namespace parlino::test {

class PrivateBus {
 public:
  // None, with the reason in `why_not`, when dbus-daemon is missing or does not start.
  static std::unique_ptr<PrivateBus> start(std::string& why_not);
  ~PrivateBus();

  const std::string& address() const { return address_; }
  // The bus goes away now; its clients' connections close.
  void stop();

 private:
  PrivateBus(std::unique_ptr<TempDir> dir, std::string address, pid_t pid)
      : dir_(std::move(dir)), address_(std::move(address)), pid_(pid) {}
  std::unique_ptr<TempDir> dir_;
  std::string address_;
  pid_t pid_;
};

// A new client connection to the bus at `address` (null on failure); release it with g_object_unref.
GDBusConnection* connect_to_bus(const std::string& address);
// Asks for `name` on `connection` with the RequestName `flags`; true when it became the primary owner.
bool request_bus_name(GDBusConnection* connection, const char* name, unsigned flags = 0);

// A system service stood in for on the bus: a connection of its own that owns `name` and serves
// one object whose methods all answer empty and are recorded. Served on a thread of its own.
class FakeBusService {
 public:
  struct Call {
    std::string sender;  // the caller's unique name
    std::string method;
    std::string args;    // the arguments as GVariant text, e.g. "(5, '/MenuBar')"
  };
  // None when the connection, the name or the object could not be had.
  static std::unique_ptr<FakeBusService> start(const std::string& address, const std::string& name,
                                               const std::string& path, const std::string& introspection_xml);
  ~FakeBusService();
  std::vector<Call> calls() const;
  // Waits until `count` calls were recorded; false at the bound.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  explicit FakeBusService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The panel's side of the status area.
inline constexpr const char* kStatusWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
</interface></node>)";
// The desktop's side of the application menus.
inline constexpr const char* kMenuRegistrarXml = R"(<node><interface name="com.canonical.AppMenu.Registrar">
  <method name="RegisterWindow"><arg name="windowId" type="u" direction="in"/><arg name="menuObjectPath" type="o" direction="in"/></method>
  <method name="UnregisterWindow"><arg name="windowId" type="u" direction="in"/></method>
</interface></node>)";

// A method call on another client's object with a bounded wait; the answer as GVariant text, or
// "error: <message>".
std::string call_on_bus(GDBusConnection* connection, const std::string& name, const std::string& path,
                        const char* interface, const char* method, const char* args_text);

}  // namespace parlino::test
