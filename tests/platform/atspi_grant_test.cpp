// The accessibility grant on a session bus where nothing owns org.a11y.Bus.
#include <gtest/gtest.h>

#include "platform/linux/atspi_grant.h"
#include "support/private_bus.h"
#include "support/scoped_env.h"

namespace parlino::platform {
namespace {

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

}  // namespace
}  // namespace parlino::platform
