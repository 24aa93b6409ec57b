// Command results whose member order is fixed reach the page in that order through the command
// table, not sorted on the way.
#include <gtest/gtest.h>

#include "app/desktop_fixture.h"

namespace parlino::app {
namespace {

// Checks that the members of a command's result arrive at the page in their fixed order. The
// fixture opens two windows and registers an account, then each command is invoked from its own
// window and the keys are compared in sequence.
class CommandKeyOrderTest : public test::DesktopTest {
 protected:
  void SetUp() override {
    start({"main", "settings"});
    register_account();
    for (auto label : {"main", "settings"}) ASSERT_TRUE(app().window(label)->show());
    ASSERT_TRUE(app().window("settings")->focus());
  }
};

TEST_F(CommandKeyOrderTest, ResultsKeepTheirMemberOrderThroughTheDispatcher) {
  const struct {
    // The last two cases catch sorting: in alphabetical order pending_persistence would come first
    // and error_descriptor after active and device. The first case is alphabetical already.
    const char* command;
    const char* window;
    std::vector<std::string> keys;
  } cases[] = {
      {"ui_language_state", "main", {"preference", "resolvedLocale", "revision"}},
      {"auth_retry_credential_storage", "main", {"status", "reason", "retryable", "pending_persistence"}},
      {"microphone_test_status", "settings", {"error_descriptor", "active", "level", "device", "error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto answer = invoke(c.command, shell::Json::object(), c.window);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    std::vector<std::string> keys;
    for (const auto& member : answer.value.items()) keys.push_back(member.key());
    EXPECT_EQ(keys, c.keys) << answer.value.dump();
  }
}

}  // namespace
}  // namespace parlino::app
