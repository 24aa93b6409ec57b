// Each key's verdict and modifier hygiene through the simulated tap.
#include "core/log.h"
#include "keyboard/internal/flags.h"
#include "keyboard_fixture.h"

namespace parlino::test {
namespace {

using namespace keyboard;
namespace f = platform::tap_flags;

TEST_F(KeyboardTest, AForeignKeyDuringTheVoicePressReannouncesOptionAndPasses) {
  start_ready();
  // The voice key alone is swallowed, so the application in front does not see Option go down.
  EXPECT_TRUE(swallowed(mac::kRightOption, true, f::kAltRight | f::kAlt));
  EXPECT_TRUE(std::holds_alternative<Pressed>(events_until(1).at(0)));
  sim->clear_posts();
  EXPECT_FALSE(swallowed(mac::kA, true));
  // Option's hidden press is posted before A passes, so the application receives the combination
  // the user is holding.
  EXPECT_EQ(sim->posts(), (std::vector<std::pair<std::uint32_t, bool>>{{mac::kRightOption, true}}));
  // Slot 165 is right Option. Its hold is now marked as reannounced, which is why its release
  // passes below: the application has seen a press and needs the matching release.
  EXPECT_EQ(hook_flags().binding_hold[165].load(), kHoldReannounced);
  auto got = events_until(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ChordConflict>(got[0]));
  EXPECT_FALSE(swallowed(mac::kA, false));
  EXPECT_FALSE(swallowed(mac::kRightOption, false));
  EXPECT_EQ(hook_flags().binding_hold[165].load(), kHoldIdle);
  EXPECT_TRUE(events().empty());
}

TEST_F(KeyboardTest, ForceReleaseWithTheVoiceKeyHeldPostsItsRelease) {
  start_ready();
  (void)sim->key(mac::kRightOption, true);
  sim->clear_posts();
  log::Capture logs;
  EXPECT_TRUE(force_release_owned_modifiers("modifier_release_before_paste"));
  EXPECT_EQ(sim->posts(), (std::vector<std::pair<std::uint32_t, bool>>{{mac::kRightOption, false}}));
  (void)sim->key(mac::kRightOption, false);
  sim->clear_posts();
  // With nothing held the call returns false and posts nothing, but it still writes a log entry,
  // with an empty list.
  EXPECT_FALSE(force_release_owned_modifiers("modifier_release_before_paste"));
  EXPECT_TRUE(sim->posts().empty());
  std::vector<std::string> released;
  for (const auto& e : logs.with_message("modifier_force_release"))
    if (e.field("reason")->to_string() == "modifier_release_before_paste")
      released.push_back(e.field("released")->to_string());
  EXPECT_EQ(released, (std::vector<std::string>{"[165]", "[]"}));
}

TEST_F(KeyboardTest, ModifiersCountAsStableOnlyAfterTheDurationWithNoneDown) {
  start_ready();
  using std::chrono::milliseconds;
  (void)sim->key(mac::kShift, true);
  // A modifier that is down gives no elapsed time at all, hence nullopt rather than zero.
  EXPECT_FALSE(modifier_state_stable_for(milliseconds(30)));
  EXPECT_EQ(modifiers_up_for(), std::nullopt);
  (void)sim->key(mac::kShift, false);
  EXPECT_FALSE(modifier_state_stable_for(milliseconds(30)));
  // The limit is inclusive: 29 ms after the release is too early for a 30 ms request, and one more
  // millisecond satisfies it.
  sim->advance(milliseconds(29));
  EXPECT_FALSE(modifier_state_stable_for(milliseconds(30)));
  EXPECT_EQ(modifiers_up_for(), milliseconds(29));
  sim->advance(milliseconds(1));
  EXPECT_TRUE(modifier_state_stable_for(milliseconds(30)));
  // No tap event reports this Control press, so the answer must also take the system's key states
  // into account.
  sim->set_key_state(mac::kControl, true);  // down at the system level only
  EXPECT_FALSE(modifier_state_stable_for(milliseconds(30)));
  sim->set_key_state(mac::kControl, false);
  // A release time of 0 does not count as a long time ago: even a zero duration is then refused.
  hook_flags().modifiers_released_at_ms.store(0);
  EXPECT_FALSE(modifier_state_stable_for(milliseconds(0)));
}

// The arguments are the key's slot, whether it goes down, and whether swallowing is proposed; the
// result is whether it is swallowed. The proposal can be overruled so that the application does
// not get half of a press and release pair.
TEST_F(KeyboardTest, DeliveryKeepsKeyStatesBalanced) {
  start_ready();
  // A release with no press on record passes even when swallowing is proposed.
  EXPECT_FALSE(finish_key_delivery(65, false, true));
  // A delivered press whose release is to be hidden gets exactly one marked release.
  EXPECT_FALSE(finish_key_delivery(66, true, false));
  sim->clear_posts();
  EXPECT_TRUE(finish_key_delivery(66, false, true));
  // The post carries the tap's key code, 11, and not the slot number 66 used for tracking.
  EXPECT_EQ(sim->posts(), (std::vector<std::pair<std::uint32_t, bool>>{{11, false}}));
  // Auto-repeat of a swallowed press is swallowed; of a delivered one it follows the proposal.
  EXPECT_TRUE(finish_key_delivery(67, true, true));
  EXPECT_TRUE(finish_key_delivery(67, true, false));
  // The press was hidden, so the release is hidden too, although the proposal was to let it pass.
  EXPECT_TRUE(finish_key_delivery(67, false, false));
  EXPECT_FALSE(finish_key_delivery(68, true, false));
  EXPECT_TRUE(finish_key_delivery(68, true, true));
  // The repeat was swallowed, but the first press was delivered, so the release still has to pass.
  EXPECT_FALSE(finish_key_delivery(68, false, false));
  // For 600 the proposal to swallow is not followed and the event passes.
  EXPECT_FALSE(finish_key_delivery(600, true, true));
}

TEST_F(KeyboardTest, MarkedEventsPassUntouched) {
  start_ready();
  platform::TapEvent e;
  e.type = platform::TapEvent::Type::KeyDown;
  e.key_code = mac::kRightOption;
  e.marked = true;
  auto answer = sim->deliver(e);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->verdict, platform::TapVerdict::Pass);
  // A marked event leaves no record in the key state, so a key posted with the mark does not count
  // as held by the user.
  EXPECT_FALSE(hook_flags().physical_keys[165].load());
  EXPECT_TRUE(events().empty());
}

TEST_F(KeyboardTest, ASwallowedRightOptionIsScrubbedFromAClickWhileAUserHeldLeftOptionStays) {
  start_ready();
  EXPECT_TRUE(swallowed(mac::kRightOption, true, f::kAltRight | f::kAlt));
  platform::TapEvent click;
  click.type = platform::TapEvent::Type::Pointer;
  click.flags = f::kAltRight | f::kAlt;
  // Right Option was hidden, so its own bit goes. The shared Alt bit goes with it, because no
  // other Option key is down.
  EXPECT_EQ(sim->deliver(click)->flags, 0u);
  sim->set_key_state(mac::kOption, true);
  click.flags = f::kAltRight | f::kAltLeft | f::kAlt;
  // Left Option is now really held, so just the right-hand bit is removed and the shared bit
  // stays.
  EXPECT_EQ(sim->deliver(click)->flags, f::kAltLeft | f::kAlt);
  // Flags without device bits: the system's key states decide.
  click.flags = f::kAlt;
  EXPECT_EQ(sim->deliver(click)->flags, f::kAlt);
  sim->set_key_state(mac::kOption, false);
  EXPECT_EQ(sim->deliver(click)->flags, 0u);
}

TEST_F(KeyboardTest, MediaKeysReachProcessingWithTheirCodes) {
  start_ready();
  ASSERT_TRUE(KeyboardEngine::apply_saved_hotkeys("MediaPlayPause", "AltRight+Space", ""));
  // Applying new shortcuts may leave the tap briefly unready, so the test waits for its status
  // before sending a key.
  ASSERT_TRUE(eventually([] { return KeyboardEngine::global_status().first; }));
  platform::TapEvent media;
  media.type = platform::TapEvent::Type::SystemDefined;
  media.media = platform::TapMediaKey{16, true, false};
  EXPECT_EQ(sim->deliver(media)->verdict, platform::TapVerdict::Swallow);
  auto got = events_until(1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(std::get<Pressed>(got[0]).keys.canonical(), "MediaPlayPause");
  media.media = platform::TapMediaKey{16, false, false};
  // The release of a swallowed media key is swallowed as well.
  EXPECT_EQ(sim->deliver(media)->verdict, platform::TapVerdict::Swallow);
  media.media = platform::TapMediaKey{9, true, false};  // not a media key of the table
  EXPECT_EQ(sim->deliver(media)->verdict, platform::TapVerdict::Pass);
}

}  // namespace
}  // namespace parlino::test
