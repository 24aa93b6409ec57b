#include "platform/linux/atspi_grant.h"

#include <gio/gio.h>

#include "platform/installed.h"

namespace parlino::platform {
namespace {

constexpr int kCallMs = 2000;
constexpr const char* kBusName = "org.a11y.Bus";
constexpr const char* kBusPath = "/org/a11y/bus";

Installed<AccessibilityGrant>& installed_grant() {
  static Installed<AccessibilityGrant> grant(
      []() -> std::shared_ptr<AccessibilityGrant> { return std::make_shared<linux_desktop::AtspiGrant>(); });
  return grant;
}

// The session bus's answer to `method` of `interface`, or null; `start` lets the bus start the
// accessibility bus's launcher.
GVariant* call(const char* interface, const char* method, GVariant* parameters, const GVariantType* reply,
               bool start = false) {
  // A connection of its own to the session bus the environment names now.
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* session = address ? g_dbus_connection_new_for_address_sync(
                                           address,
                                           GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                           nullptr, nullptr, &error)
                                     : nullptr;
  g_free(address);
  if (!session) {
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    g_clear_error(&error);
    return nullptr;
  }
  GVariant* answer = g_dbus_connection_call_sync(session, kBusName, kBusPath, interface, method, parameters, reply,
                                                 start ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallMs,
                                                 nullptr, &error);
  g_clear_error(&error);
  (void)g_dbus_connection_close_sync(session, nullptr, nullptr);
  g_object_unref(session);
  return answer;
}

}  // namespace

std::shared_ptr<AccessibilityGrant> accessibility_grant() { return installed_grant().get(); }
void install_accessibility_grant(std::shared_ptr<AccessibilityGrant> grant) { installed_grant().install(std::move(grant)); }

namespace linux_desktop {

// What reading other programs and posting into them needs is the accessibility bus: reachable, it
// serves the AT-SPI trees whatever IsEnabled says (that flag only asks toolkits to expose theirs).
bool AtspiGrant::trusted() {
  GVariant* address = call("org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"));
  if (!address) return false;
  g_variant_unref(address);
  return true;
}

bool AtspiGrant::prompt() {
  GVariant* answer = call("org.freedesktop.DBus.Properties", "Set",
                          g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
                          true);
  if (!answer) return false;
  g_variant_unref(answer);
  return true;
}

Result<void> AtspiGrant::reset() { return fail("the desktop keeps no accessibility grant to reset"); }

}  // namespace linux_desktop
}  // namespace parlino::platform
