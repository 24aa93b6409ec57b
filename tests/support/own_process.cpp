/*
 * Runs the current gtest case a second time in a child of the same executable and tells the two
 * processes apart by an environment variable that holds the case's full name.
 */
#include "support/own_process.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"

namespace parlino::test {

namespace {
constexpr const char* kRunning = "PARLINO_TEST_IN_OWN_PROCESS";
}  // namespace

bool in_own_process() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // The value is compared, not just the variable's presence, so a different test that inherits the
  // variable still gets a child of its own.
  if (const char* running = std::getenv(kRunning); running && name == running) return true;
  const auto result = testing::run_process(std::filesystem::read_symlink("/proc/self/exe").string(),
                                           {"--gtest_filter=" + name}, {.environment = {{kRunning, name}}});
  // A child that ran no test would pass too.
  EXPECT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;
  EXPECT_NE(result.standard_output.find("[  PASSED  ] 1 test."), std::string::npos)
      << result.standard_output << result.standard_error;
  return false;
}

}  // namespace parlino::test
