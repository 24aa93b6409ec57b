#include "support/private_bus.h"

#include <signal.h>

#include <sstream>

#include <gio/gio.h>

#include "support/process.h"

namespace parlino::test {
namespace {

constexpr std::string_view kConfig = R"xml(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
)xml";

}  // namespace

std::unique_ptr<PrivateBus> PrivateBus::start(std::string& why_not) {
  const auto daemon = testing::find_program("dbus-daemon");
  if (!daemon) {
    why_not = "dbus-daemon is not available";
    return nullptr;
  }
  auto dir = std::make_unique<TempDir>();
  std::string config(kConfig);
  config.replace(config.find("@DIR@"), 5, dir->path().string());
  const auto config_file = dir->write("bus.conf", config);
  const auto started = testing::run_process(
      *daemon, {"--config-file=" + config_file.string(), "--fork", "--print-address=1", "--print-pid=1"});
  std::istringstream lines(started.standard_output);
  std::string address;
  pid_t pid = 0;
  std::getline(lines, address);
  lines >> pid;
  if (started.exit_status != 0 || address.empty() || pid <= 0) {
    why_not = "dbus-daemon did not start: " + started.standard_error;
    return nullptr;
  }
  return std::unique_ptr<PrivateBus>(new PrivateBus(std::move(dir), std::move(address), pid));
}

PrivateBus::~PrivateBus() { stop(); }

void PrivateBus::stop() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  pid_ = 0;
}

GDBusConnection* connect_to_bus(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

bool request_bus_name(GDBusConnection* connection, const char* name, unsigned flags) {
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, flags),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == 1;  // primary owner
}

}  // namespace parlino::test
