// The text-delivery permission command: its windows, the status it answers and emits; the
// platform status and the onboarding's permission step.
#include <gtest/gtest.h>

#include "app/commands/delivery_commands.h"
#include "app/desktop_fixture.h"
#include "history/settings.h"
#include "platform/audio.h"
#include "platform/sim/audio.h"
#include "platform/sim/accessibility_grant.h"
#include "platform/sim/key_poster.h"

namespace parlino::app {
namespace {

// Invokes the permission commands from different windows and checks the answer, the emitted events
// and what reached the platform fakes or the store. A call from a window that is not allowed must
// fail before it has any effect, so the counters and the stored value are read again after each
// refusal. The microphone status is open to the voice bar as well, while the onboarding step
// belongs to the main window.
class DeliveryCommandsTest : public test::DesktopTest {
 protected:
  DeliveryCommandsTest() {
    platform::install_key_poster(poster);
    platform::install_accessibility_grant(std::make_shared<platform::sim::SimAccessibilityGrant>());
  }
  // The installed fakes are process-wide, so they are taken out again for the next test.
  ~DeliveryCommandsTest() override {
    platform::install_key_poster(nullptr);
    platform::install_accessibility_grant(nullptr);
  }
  void SetUp() override { start({"main", "settings", "voice-bar"}); }

  // Created before the constructor body installs it. The fixture keeps its own reference so tests
  // can change its trust and read its request count.
  std::shared_ptr<platform::sim::SimKeyPoster> poster = std::make_shared<platform::sim::SimKeyPoster>();
};

TEST_F(DeliveryCommandsTest, OnlyMainAndSettingsMayRequestPosting) {
  // Read once as the reference: the command's answer and the event payload must both equal it.
  const shell::Json status = desktop_platform_status(app());
  EXPECT_EQ(status["microphone_authorization"], "authorized");
  EXPECT_EQ(status["permissions"]["event_posting"], (shell::Json{{"supported", true}, {"authorized", true}}));
  for (auto label : {"main", "settings"}) {
    auto answer = invoke("desktop_request_text_delivery_permission", shell::Json::object(), label);
    EXPECT_TRUE(answer.ok) << label;
    EXPECT_EQ(answer.value, status);
  }
  // One request for each allowed window, asked even though posting is already authorized.
  EXPECT_EQ(poster->permission_requests(), 2);
  auto emitted = events_named(kPlatformStatusEvent);
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].payload, status);

  auto refused = invoke("desktop_request_text_delivery_permission", shell::Json::object(), "voice-bar");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, kPermissionWindowNotAllowed);
  // Still 2: the refusal comes before the platform is asked, and no event is emitted either.
  EXPECT_EQ(poster->permission_requests(), 2);
  EXPECT_EQ(events_named(kPlatformStatusEvent).size(), 2u);

  // Withdraws the trust to show that the answer is read anew on each call and not remembered.
  poster->set_trusted(false);
  auto untrusted = invoke("desktop_request_text_delivery_permission", shell::Json::object(), "settings");
  EXPECT_EQ(untrusted.value["permissions"]["event_posting"]["authorized"], false);
}

TEST_F(DeliveryCommandsTest, ThePlatformStatusReadsTheMicrophoneAuthorizationAfresh) {
  auto authorizer = std::make_shared<platform::sim::SimMicrophoneAuthorizer>();
  platform::audio::install_microphone_authorizer(authorizer);
  // Pairs the platform's raw value with the name the page gets. No value at all becomes
  // "unavailable" instead of an error.
  const std::vector<std::pair<std::optional<int>, std::string>> cases = {
      {3, "authorized"}, {0, "not_determined"}, {2, "denied"}, {1, "restricted"}, {std::nullopt, "unavailable"}};
  for (const auto& [raw, name] : cases) {
    // Changed between calls on the same authorizer, so a cached status would fail from the second
    // case on.
    authorizer->set_status(raw);
    auto answer = invoke("desktop_platform_status", shell::Json::object(), "voice-bar");
    ASSERT_TRUE(answer.ok) << name;
    EXPECT_EQ(answer.value["microphone_authorization"], name);
    EXPECT_EQ(answer.value["platform"], "linux");
  }
  platform::audio::install_microphone_authorizer(nullptr);
}

TEST_F(DeliveryCommandsTest, ThePermissionStepIsTheMainWindowsAndDoneOnlyOnceCompleted) {
  auto state = invoke("onboarding_permissions_state", shell::Json::object(), "main");
  ASSERT_TRUE(state.ok);
  EXPECT_EQ(state.value, (shell::Json{{"done", false}}));
  auto refused_state = invoke("onboarding_permissions_state", shell::Json::object(), "settings");
  EXPECT_FALSE(refused_state.ok);
  EXPECT_EQ(refused_state.value, kPermissionStepWindowNotAllowed);
  auto refused = invoke("onboarding_permissions_complete", shell::Json::object(), "settings");
  EXPECT_FALSE(refused.ok);
  // Completing adds the refused window's label to the message; the state command above answers the
  // bare one.
  EXPECT_EQ(refused.value, std::string(kPermissionStepWindowNotAllowed) + ":settings");
  EXPECT_EQ(*store->onboarding_permissions_done(), false) << "a refused call stores nothing";

  auto done = invoke("onboarding_permissions_complete", shell::Json::object(), "main");
  ASSERT_TRUE(done.ok);
  EXPECT_EQ(done.value, (shell::Json{{"done", true}}));
  // Asked again in a separate call, so the step must have been stored and not just echoed in the
  // reply.
  EXPECT_EQ(invoke("onboarding_permissions_state", shell::Json::object(), "main").value, (shell::Json{{"done", true}}));
}

}  // namespace
}  // namespace parlino::app
