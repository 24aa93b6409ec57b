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

// The session bus's answer to `method` of `interface`, or null.
GVariant* call(const char* interface, const char* method, GVariant* parameters, const GVariantType* reply) {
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
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallMs, nullptr, &error);
  g_clear_error(&error);
  (void)g_dbus_connection_close_sync(session, nullptr, nullptr);
  g_object_unref(session);
  return answer;
}

}  // namespace

std::shared_ptr<AccessibilityGrant> accessibility_grant() { return installed_grant().get(); }
void install_accessibility_grant(std::shared_ptr<AccessibilityGrant> grant) { installed_grant().install(std::move(grant)); }

namespace linux_desktop {

bool AtspiGrant::trusted() {
  GVariant* address = call("org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"));
  if (!address) return false;
  g_variant_unref(address);
  GVariant* enabled = call("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"),
                           G_VARIANT_TYPE("(v)"));
  if (!enabled) return false;
  GVariant* value = nullptr;
  g_variant_get(enabled, "(v)", &value);
  const bool on = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(enabled);
  return on;
}

bool AtspiGrant::prompt() {
  GVariant* answer = call("org.freedesktop.DBus.Properties", "Set",
                          g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr);
  if (!answer) return false;
  g_variant_unref(answer);
  return true;
}

Result<void> AtspiGrant::reset() { return fail("the desktop keeps no accessibility grant to reset"); }

}  // namespace linux_desktop
}  // namespace parlino::platform
