// The diagnostic log's page commands through the application's command table.
#include <gtest/gtest.h>

#include "app/desktop_fixture.h"

namespace parlino::app {
namespace {

// Opens three windows because the commands under test decide by the label of the calling window.
// No test here signs in, so each refusal is reached in the signed-out state.
class DiagnosticsCommandsTest : public test::DesktopTest {
 protected:
  void SetUp() override {
    start({"main", "settings", "voice-bar"});
    register_account();
  }
};

TEST_F(DiagnosticsCommandsTest, TheStateAnswersTheFixedDefaultsWhileTheLogIsNotRunning) {
  for (auto label : {"main", "settings"}) {
    const auto answer = invoke("ui_diagnostics_state", shell::Json::object(), label);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    // Pinning the member count makes a field that is added or dropped fail here, although only
    // three members are compared by value.
    EXPECT_EQ(answer.value.size(), 17u);
    EXPECT_EQ(answer.value["enabled"], false);
    EXPECT_EQ(answer.value["capacity_bytes"], 52428800);
    EXPECT_TRUE(answer.value["actual_bytes"].is_null());
  }
  const auto refused = invoke("ui_diagnostics_state", shell::Json::object(), "voice-bar");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["id"], "native.app.this_action_is_only_available_in_settings");
}

TEST_F(DiagnosticsCommandsTest, PageEventsAreCheckedInOrderWindowKindSignIn) {
  struct Case {
    std::string label;
    std::string event;
    std::string error;
  };
  // The last two rows come from windows that may read the state, and nobody is signed in, so
  // getting the kind error shows that the kind is judged before the sign-in. The "main" row also
  // pins that kinds match case-sensitively.
  const std::vector<Case> cases = {
      {"voice-bar", "javascript_error", "native.app.this_action_is_only_available_in_settings"},
      {"main", "JavaScript_Error", "native.app.unsupported_diagnostic_event"},
      {"settings", "error", "native.app.unsupported_diagnostic_event"},
  };
  for (const auto& c : cases) {
    const auto answer = invoke("ui_diagnostics_event", {{"event", c.event}}, c.label);
    EXPECT_FALSE(answer.ok) << c.event;
    EXPECT_EQ(answer.value["id"], c.error) << c.label << " " << c.event;
  }
  // A known kind while signed out: the sign-in error, nothing recorded.
  const auto signed_out = invoke("ui_diagnostics_event", {{"event", "unhandled_rejection"}}, "main");
  EXPECT_FALSE(signed_out.ok);
  EXPECT_NE(signed_out.value["id"], "native.app.unsupported_diagnostic_event");
  // A request with no event member at all is refused as well; which error it gets is left open.
  EXPECT_FALSE(invoke("ui_diagnostics_event", shell::Json::object(), "main").ok);
}

}  // namespace
}  // namespace parlino::app
