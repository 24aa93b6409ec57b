// The text-delivery permission command: its windows, the status it answers and emits.
#include <gtest/gtest.h>

#include "app/delivery_commands.h"
#include "desktop_fixture.h"
#include "platform/sim/key_poster.h"

namespace parlino::app {
namespace {

// Checks which windows may ask for posting permission and that a granted request both answers and
// emits the platform status. The simulated key poster is installed process-wide before SetUp
// starts the windows and removed in the destructor, and the tests read its request counter to see
// whether a command reached it.
class DeliveryCommandsTest : public test::DesktopTest {
 protected:
  DeliveryCommandsTest() { platform::install_key_poster(poster); }
  ~DeliveryCommandsTest() override { platform::install_key_poster(nullptr); }
  void SetUp() override { start({"main", "settings", "voice-bar"}); }

  std::shared_ptr<platform::sim::SimKeyPoster> poster = std::make_shared<platform::sim::SimKeyPoster>();
};

TEST_F(DeliveryCommandsTest, OnlyMainAndSettingsMayRequestPosting) {
  const shell::Json status = {{"platform", "linux"},
                              {"permissions", {{"event_posting", {{"supported", true}, {"authorized", true}}}}}};
  for (auto label : {"main", "settings"}) {
    auto answer = invoke("desktop_request_text_delivery_permission", shell::Json::object(), label);
    EXPECT_TRUE(answer.ok) << label;
    EXPECT_EQ(answer.value, status);
  }
  // One request per allowed window, so two here; each also emitted one status event.
  EXPECT_EQ(poster->permission_requests(), 2);
  auto emitted = events_named(kPlatformStatusEvent);
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].payload, status);

  auto refused = invoke("desktop_request_text_delivery_permission", shell::Json::object(), "voice-bar");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, kPermissionWindowNotAllowed);
  // Both counts stay at two after the refusal, so the window label is checked before the poster is
  // asked and before an event goes out.
  EXPECT_EQ(poster->permission_requests(), 2);
  EXPECT_EQ(events_named(kPlatformStatusEvent).size(), 2u);

  // The caller is an allowed window again, so the answer is a status whose authorized flag follows
  // the poster, not a refusal.
  poster->set_trusted(false);
  auto untrusted = invoke("desktop_request_text_delivery_permission", shell::Json::object(), "settings");
  EXPECT_EQ(untrusted.value["permissions"]["event_posting"]["authorized"], false);
}

}  // namespace
}  // namespace parlino::app
