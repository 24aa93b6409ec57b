// The accessibility grant on a session bus where nothing owns org.a11y.Bus, and on a desktop whose
// accessibility bus runs with IsEnabled false, as a session without assistive technology has it.
#include <gio/gio.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/atspi_grant.h"
#include "support/accessibility_desktop.h"
#include "support/private_bus.h"
#include "support/scoped_env.h"

namespace parlino::platform {
namespace {

// The address is set before the grant is made, so whenever the grant looks up the session bus it
// finds the private one and not the bus of whoever runs the tests.
TEST(AtspiGrant, WithoutTheAccessibilityBusNothingIsTrusted) {
  std::string why_not;
  auto bus = parlino::test::PrivateBus::start(why_not);
  if (!bus) GTEST_SKIP() << why_not;
  parlino::test::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", bus->address());
  linux_desktop::AtspiGrant grant;
  EXPECT_FALSE(grant.trusted());
  EXPECT_FALSE(grant.prompt());
}

// org.a11y.Status.IsEnabled on the desktop's session bus.
std::optional<bool> is_enabled(const std::string& session_bus) {
  // Opens a connection of its own by address, so the answer does not depend on the environment
  // variable, which the test sets only later.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      session_bus.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!bus) return std::nullopt;
  std::optional<bool> on;
  if (GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                                                    "Get", g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"),
                                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)) {
    GVariant* value = nullptr;
    // Unpacking "v" hands out a new reference to the inner value, so value and reply are each
    // released.
    g_variant_get(reply, "(v)", &value);
    // A reply of another type leaves the result empty, as a failed connection or call does.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) on = g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return on;
}

TEST(AtspiGrant, ARunningAccessibilityBusIsTrustedWhileAssistiveTechnologyIsOff) {
  std::string why_not;
  auto desktop = parlino::test::AccessibilityDesktop::start(why_not);
  if (!desktop) GTEST_SKIP() << why_not;
  // An empty optional does not equal false, so a status that could not be read stops the test here
  // and does not pass for "off".
  ASSERT_EQ(is_enabled(desktop->session_bus()), false);
  parlino::test::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", desktop->session_bus());
  linux_desktop::AtspiGrant grant;
  EXPECT_TRUE(grant.trusted());
}

}  // namespace
}  // namespace parlino::platform
