// A private D-Bus message bus for tests: dbus-daemon with a configuration of its own in a
// temporary directory, without service activation (a missing service is missing at once),
// stopped when the object goes. Tests take names and answer or emit on it as system services do.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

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

}  // namespace parlino::test
