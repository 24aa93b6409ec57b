// The backend supervisor, the tap's health checks, the accessibility watcher and the status the
// pages see, on the simulated keyboard.
#include <memory>
#include <thread>

#include "core/log.h"
#include "keyboard/internal/flags.h"
#include "keyboard/release_guard.h"
#include "keyboard/tap.h"
#include "keyboard_fixture.h"

namespace parlino::test {
namespace {

using namespace keyboard;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Empties the feed and keeps the newest entry, so a later call sees just what was published in
// between. Nullopt means that nothing was waiting.
std::optional<StatusPair> last_status() {
  std::optional<StatusPair> last;
  while (auto s = status_feed().try_recv()) last = *s;
  return last;
}

TEST_F(KeyboardTest, WithoutTrustTheEngineStartsAndReportsAccessibility) {
  // Set before the engine starts, so that its first attempt to create a tap already lacks the
  // permission.
  sim->set_trusted(false);
  start_engine();
  auto status = KeyboardEngine::global_status();
  EXPECT_FALSE(status.first);
  EXPECT_EQ(status.second, std::string(kAccessibilityRequired));
  auto published = last_status();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->second, std::string(kAccessibilityRequired));

  // Granting it: the watcher's next tick asks for a new tap, without a prompt.
  bool trusted_before = false;
  sim->set_trusted(true);
  {
    // The test thread holds the hook state itself while it calls the tick. The tick must therefore
    // give up on a taken lock; waiting for it would block this thread for good.
    std::unique_lock busy(*hook_state_mutex());
    accessibility_watcher_tick(trusted_before);
    EXPECT_FALSE(trusted_before);  // a busy hook state leaves the grant for the next tick
  }
  // Other threads take the hook state briefly too, so a tick may meet it busy and leave it to the next.
  EXPECT_TRUE(eventually([&] {
    accessibility_watcher_tick(trusted_before);
    return trusted_before;
  }));
  EXPECT_TRUE(eventually([] { return KeyboardEngine::global_status().first; }));
  // The new tap came from the watcher, which must not open the system's permission dialog.
  EXPECT_EQ(sim->prompts(), 0u);

  // Revoked: the tap stops at its next check, then the watcher's tick names the revocation.
  sim->set_trusted(false);
  // The order matters: the tap first reports the missing permission by its own check. The tick
  // then finds trusted_before still true, recognises a loss and not a first start, and replaces
  // the text.
  ASSERT_TRUE(eventually([] { return KeyboardEngine::global_status().second == std::string(kAccessibilityRequired); }));
  accessibility_watcher_tick(trusted_before);
  EXPECT_FALSE(trusted_before);
  EXPECT_EQ(KeyboardEngine::global_status().second, std::string(kAccessibilityRevoked));
}

TEST_F(KeyboardTest, RetryWithPromptAsksOnceAtATime) {
  sim->set_trusted(false);
  start_engine();
  EXPECT_TRUE(KeyboardEngine::retry_global_backend());
  // The prompt is shown by another thread, so the test waits for it and then for the pending flag
  // to clear before it sets that flag itself.
  EXPECT_TRUE(eventually([this] { return sim->prompts() == 1; }));
  EXPECT_TRUE(eventually([] { return !hook_flags().native_permission_request_pending.load(); }));
  // Stands in for a dialog that is still open; a second request must then be refused without
  // another prompt.
  hook_flags().native_permission_request_pending.store(true);
  EXPECT_FALSE(KeyboardEngine::retry_global_backend());
  hook_flags().native_permission_request_pending.store(false);
  sim->set_trusted(true);
  EXPECT_TRUE(KeyboardEngine::retry_global_without_prompt());
  EXPECT_TRUE(eventually([] { return KeyboardEngine::global_status().first; }));
  EXPECT_FALSE(KeyboardEngine::retry_global_without_prompt());  // the backend runs
}

TEST_F(KeyboardTest, NoStartResultWithinThreeSecondsGivesThePendingText) {
  // Holds back the result of the start, so start_engine() returns with the outcome still open.
  sim->set_start_held(true);
  start_engine();
  auto status = KeyboardEngine::global_status();
  EXPECT_FALSE(status.first);
  ASSERT_TRUE(status.second);
  // Compared by prefix, since the status may carry more text after it.
  EXPECT_TRUE(status.second->starts_with(kInitPendingPrefix)) << *status.second;
  sim->set_start_held(false);
  EXPECT_TRUE(eventually([] { return KeyboardEngine::global_status().first; }));
}

TEST_F(KeyboardTest, TapFailuresBecomeStatusesAndTheTapIsRebuilt) {
  start_ready();
  // Disabled by the system: the next check re-enables the tap. The third time within 10 s rebuilds it.
  for (int i = 0; i < 2; ++i) {
    sim->set_tap_enabled(false);
    ASSERT_TRUE(eventually([this] { return sim->tap_enabled(); }));
  }
  sim->set_tap_enabled(false);
  // The storm status lasts only until the tap is rebuilt, so the test looks through what was
  // published and not at the current status.
  ASSERT_TRUE(eventually([this] { return published(kTapStorm); }));
  EXPECT_TRUE(eventually([] { return KeyboardEngine::global_status().first; }));  // rebuilt after 200 ms

  // A broken tap passes its own error text on as the status; once the fault is gone, the engine
  // recovers without a retry call.
  sim->set_broken("the tap is gone");
  ASSERT_TRUE(eventually([this] { return published("the tap is gone"); }));
  sim->set_broken(std::nullopt);
  EXPECT_TRUE(eventually([] { return KeyboardEngine::global_status().first; }));

  // Secure input suspends the shortcuts while it lasts. The key press in between must reach other
  // programs, even though it belongs to a shortcut.
  sim->set_secure_input(true);
  ASSERT_TRUE(eventually([] { return KeyboardEngine::global_status().second == std::string(kSecureInput); }));
  EXPECT_FALSE(swallowed(mac::kRightOption, true));  // suspended: everything passes
  (void)sim->key(mac::kRightOption, false);
  sim->set_secure_input(false);
  EXPECT_TRUE(eventually([] { return KeyboardEngine::global_status().first; }));

  // An inactive user session suspends the engine in the same way and ends by itself when the
  // session is active again.
  sim->set_session_active(false);
  ASSERT_TRUE(eventually([] { return KeyboardEngine::global_status().second == std::string(kSessionInactive); }));
  sim->set_session_active(true);
  EXPECT_TRUE(eventually([] { return KeyboardEngine::global_status().first; }));
}

TEST_F(KeyboardTest, AGapOfMoreThanOneSecondResynchronises) {
  start_ready();
  log::Capture logs;
  // The simulated clock jumps 2 s between two checks, more than the 1 s limit, which the engine
  // takes for a resume after sleep.
  sim->advance(seconds(2));
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : logs.with_message("modifier_force_release"))
      if (e.field("reason")->to_string() == "modifier_force_release_mac_resume") return true;
    return false;
  }));
}

TEST_F(KeyboardTest, ALostReleaseIsRepairedAfterTwoObservations) {
  start_ready();
  (void)sim->key(mac::kRightOption, true);
  // The press is taken out of the channel first, so that the next event read is the repaired
  // release and their family ids can be compared.
  auto pressed = std::get<Pressed>(events_until(1).at(0));
  sim->set_key_state(mac::kRightOption, false);  // the release never reaches the tap
  // Index 165 is the right Option key. The flag clears once the checks have found the key up in
  // the system state although the tap still has it down.
  ASSERT_TRUE(eventually([] { return !hook_flags().physical_keys[165].load(); }));
  auto got = events_until(1);
  ASSERT_EQ(got.size(), 1u);
  auto released = std::get<Released>(got[0]);
  // Marks a release that the engine made up itself, as no key event was behind it.
  EXPECT_TRUE(released.synthetic);
  EXPECT_EQ(released.family_id, pressed.family_id);
}

TEST_F(KeyboardTest, UnreadableShortcutKeysStopTheTapWithTheirNames) {
  // Saved before the engine starts, so the first tap already meets the key. Only PrintScreen is
  // named in the status; ControlRight from the same shortcut can be represented.
  ASSERT_TRUE(KeyboardEngine::apply_saved_hotkeys("ControlRight+PrintScreen", "AltRight+Space", ""));
  start_engine();
  EXPECT_EQ(KeyboardEngine::global_status().second,
            std::string("macOS global shortcuts cannot represent these physical keys: PrintScreen; choose other keys "
                        "and retry"));
}

TEST_F(KeyboardTest, ASecondEngineGetsNoBackendAndItsChannelCloses) {
  start_ready();
  auto second = KeyboardEngine::start();
  ASSERT_TRUE(second);
  // The hook is shared by the whole process. The second engine still gets an object, but the
  // refusal shows up in the global status.
  EXPECT_EQ(KeyboardEngine::global_status().second, std::string(kHookAlreadyRunning));
  EXPECT_TRUE(eventually([&] { return !(*second)->events().try_recv() && true; }));
}

TEST_F(KeyboardTest, DroppingTheEngineReleasesHeldModifiersAndClosesTheChannel) {
  start_ready();
  (void)sim->key(mac::kRightOption, true);
  // Forgets earlier posts, so a key-up found below can come only from the teardown.
  sim->clear_posts();
  engine.reset();
  auto posts = sim->posts();
  // Option was still held, so the engine posts its release; otherwise other programs could go on
  // seeing the modifier as down.
  EXPECT_NE(std::find(posts.begin(), posts.end(), std::pair<std::uint32_t, bool>{mac::kRightOption, false}), posts.end());
  EXPECT_FALSE(modifier_state_stable_for(std::chrono::milliseconds(0)));
  std::lock_guard lock(*hook_state_mutex());
  // The hook state outlives the engine. Its sender and family id are cleared so that a later
  // engine does not inherit an old press.
  EXPECT_FALSE(hook_state()->sender);
  EXPECT_EQ(hook_state()->family_id, 0u);
}

TEST_F(KeyboardTest, TheReleaseGuardLogsALongPressOnceAtTenSecondsAndAgainWhenItChanges) {
  init_hook_state();
  // Sets started_at only if there is none, so the second call changes the press id while the press
  // keeps its age.
  auto hold = [](std::uint64_t press_id) {
    std::lock_guard lock(*hook_state_mutex());
    auto& s = *hook_state();
    if (!s.started_at) s.started_at = now();
    s.owned_keys = {165};
    s.family_id = 7;
    s.primary_press_id = press_id;
  };
  hold(7);
  log::Capture logs;
  release_guard::Guard guard;
  // 9.9 s is just short of the limit and logs nothing; the 100 ms below bring it to exactly 10 s,
  // which counts. After another 50 s the same press is not logged again.
  sim->advance(milliseconds(9900));
  guard.tick();
  EXPECT_TRUE(logs.with_message("residual shortcut state checked").empty());
  sim->advance(milliseconds(100));
  guard.tick();
  sim->advance(seconds(50));
  guard.tick();
  auto entries = logs.with_message("residual shortcut state checked");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].field("keyboard_reason")->to_string(), "physical_unknown");
  EXPECT_EQ(entries[0].field("keyboard_press_id")->to_string(), "7");
  hold(9);  // extended: a new press id in the same chain
  guard.tick();
  EXPECT_EQ(logs.with_message("residual shortcut state checked").size(), 2u);
}

// With no press held the guard's thread sleeps until a press starts; the start wakes it and the
// long press is checked as before.
TEST_F(KeyboardTest, TheReleaseGuardSleepsWithoutAPressAndAPressStartWakesIt) {
  // Leaves the state without a press, which is what idle() has to recognise.
  init_hook_state();
  release_guard::Guard guard;
  EXPECT_TRUE(guard.idle());
  log::Capture logs;
  auto stop = std::make_shared<StopSignal>();
  auto thread = release_guard::start(stop);
  ASSERT_TRUE(thread);
  {
    // The scope ends the lock before the guard's thread has to read the state.
    std::lock_guard lock(*hook_state_mutex());
    auto& s = *hook_state();
    s.started_at = now();
    s.owned_keys = {165};
    s.family_id = 3;
    s.primary_press_id = 3;
  }
  EXPECT_FALSE(guard.idle());
  // The press is made 11 s old before the thread is woken, so its first check already finds it
  // past the limit.
  sim->advance(seconds(11));
  release_guard::press_started();
  // The limit runs on the real clock, because the guard is a real thread and the simulated clock
  // moves only when the test advances it.
  const auto bound = std::chrono::steady_clock::now() + seconds(30);
  while (logs.with_message("residual shortcut state checked").empty() && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(logs.with_message("residual shortcut state checked").size(), 1u);
  // The stop request has to come before join(), which would otherwise wait for a thread that has
  // no reason to end.
  stop->request();
  thread->join();
}

TEST(TapDisableStorm, ThreeDisablesWithinTenSeconds) {
  std::deque<Instant> history;
  Instant t0{};
  EXPECT_FALSE(record_tap_disable_storm(history, t0));
  // The first entry is now 11 s old and drops out, so this one counts as the first again. With the
  // entries at 11 s, 12 s and 21 s, the last call finds three in the window.
  EXPECT_FALSE(record_tap_disable_storm(history, t0 + seconds(11)));
  EXPECT_FALSE(record_tap_disable_storm(history, t0 + seconds(12)));
  EXPECT_TRUE(record_tap_disable_storm(history, t0 + seconds(21)));  // 11 s is exactly 10 s older: kept
}

TEST(ModifierDown, DeviceBitsDecideElseTheClassBitAndSystemState) {
  namespace f = platform::tap_flags;
  // For right Option, its own device bit is enough, even when the system state says the key is up.
  EXPECT_TRUE(modifier_down(165, f::kAltRight | f::kAlt, false));
  // The left key's bit explains the class bit, so right Option counts as up although the system
  // state says down.
  EXPECT_FALSE(modifier_down(165, f::kAltLeft | f::kAlt, true));
  // Without any device bit the class bit does not tell left from right, so the system state
  // decides.
  EXPECT_TRUE(modifier_down(165, f::kAlt, true));
  EXPECT_FALSE(modifier_down(165, f::kAlt, false));
  // 65 is no modifier and has no flag bits; the system state alone gives the answer.
  EXPECT_TRUE(modifier_down(65, 0, true));
}

}  // namespace
}  // namespace parlino::test
