// The built application signed out on the private desktop: idle, it asks the keyring nothing. A
// monitor on the private session bus records every method call to the Secret Service.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "e2e/linux_desktop.h"

namespace parlino::e2e {
namespace {

using namespace linux_desktop;

class LinuxKeyringTest : public LinuxDesktopTest {};

// The method calls to the Secret Service that dbus-monitor printed ("method call ... member=X").
std::size_t secret_service_calls(const std::string& monitored) { return occurrences(monitored, "method call"); }

TEST_F(LinuxKeyringTest, SignedOutAndIdleTheApplicationAsksTheKeyringNothing) {
  const auto monitor_program = testing::find_program("dbus-monitor");
  const auto line_buffered = testing::find_program("stdbuf");
  if (!monitor_program || !line_buffered) GTEST_SKIP() << "dbus-monitor or stdbuf is not installed";
  auto app = start_application();
  ASSERT_TRUE(app->started());
  ASSERT_FALSE(HasFailure()) << last_lines(app->log());
  // The start's own reads are over once the page has loaded and its first account check ran.
  std::this_thread::sleep_for(3s);

  // Its standard output, line by line, into the log (a child's standard error).
  testing::BackgroundProcess monitor(
      "/bin/sh",
      {"-c", "exec \"$0\" -oL \"$1\" --address \"$2\" \"$3\" 1>&2", *line_buffered, *monitor_program,
       desktop->session_bus(), "type='method_call',destination='org.freedesktop.secrets'"},
      {}, dir / "monitor.log");
  ASSERT_TRUE(monitor.started());
  // The monitor's own greeting names it; from then on it sees every call.
  ASSERT_TRUE(monitor.wait_for_log("NameAcquired", 30s)) << monitor.log();
  const auto greeting = secret_service_calls(monitor.log());
  std::this_thread::sleep_for(20s);
  const std::string seen = monitor.log();
  EXPECT_EQ(secret_service_calls(seen), greeting) << lines_with(seen, "member=");
  EXPECT_TRUE(app->log().find("voice shortcut session controller ready") != std::string::npos);
}

}  // namespace
}  // namespace parlino::e2e
