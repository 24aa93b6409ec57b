// Shortcut recording: the ledger's phases and reports, from the tap and from the page.
#include <nlohmann/json.hpp>

#include "keyboard/internal/flags.h"
#include "keyboard_fixture.h"

namespace parlino::test {
namespace {

using namespace keyboard;
// Stands for the window that owns the recordings. SetUp puts it in front, because a key that
// arrives while another window is in front ends the capture.
constexpr std::uint64_t kWindow = 4242;

class CaptureTest : public KeyboardTest {
 protected:
  void SetUp() override {
    KeyboardTest::SetUp();
    // Empties the feed, so reports() sees just what the current test causes.
    while (capture_feed().try_recv()) {
    }
    // The foreground change is not visible at once, so SetUp waits until context reports it before
    // a test may start a capture.
    sim_foreground()->set_active_window(kWindow);
    ASSERT_TRUE(eventually([] { return context::foreground_window() == kWindow; }));
  }
  // Each call drains the feed and returns what was reported since the previous call. Callers use
  // back() on the result, so they need at least one new report; on an empty vector that is
  // undefined.
  std::vector<nlohmann::ordered_json> reports() {
    std::vector<nlohmann::ordered_json> out;
    while (auto e = capture_feed().try_recv()) out.push_back(capture_event_json(*e));
    return out;
  }
};

TEST_F(CaptureTest, ACombinationIsRecordedInPressOrderThenDrainsToIdle) {
  start_ready();
  ASSERT_TRUE(set_capture_mode_for(true, 7, kWindow));
  EXPECT_EQ(reports().back()["phase"], "capturing");
  for (auto key : {mac::kControl, mac::kShift, mac::kK}) EXPECT_TRUE(swallowed(key, true));
  // The first release closes the candidate and starts draining, although Control and K are still
  // down.
  EXPECT_TRUE(swallowed(mac::kShift, false));
  EXPECT_EQ(reports().back()["phase"], "draining");
  EXPECT_TRUE(swallowed(mac::kA, true));  // after the first release: owned, never a candidate
  EXPECT_TRUE(swallowed(mac::kA, false));
  EXPECT_TRUE(swallowed(mac::kK, false));
  EXPECT_TRUE(swallowed(mac::kControl, false));
  auto last = reports().back();
  EXPECT_EQ(last["phase"], "idle");
  // Idle here means that no key is held. The capture stays active until it is switched off by its
  // id.
  EXPECT_EQ(last["active"], true);
  EXPECT_EQ(last["pressed"], nlohmann::ordered_json::array());
  // The candidate outlives the releases: pressed is empty, yet the three keys remain in press
  // order, and A, pressed during draining, is absent.
  EXPECT_EQ(last["candidate"], (nlohmann::ordered_json{"ControlLeft", "ShiftLeft", "KeyK"}));
  EXPECT_EQ(last["repeat"], false);
  EXPECT_TRUE(events().empty());  // no shortcut family while recording
  // With no key held, the end takes effect at once and capture_active clears without a draining
  // phase.
  ASSERT_TRUE(set_capture_mode_for(false, 7, kWindow));
  EXPECT_FALSE(hook_flags().capture_active.load());
}

TEST_F(CaptureTest, KeysHeldAtTheStartArePreparingAndNeverCandidates) {
  start_ready();
  (void)sim->key(mac::kRightOption, true);
  // Right Option was pressed before the capture, so the capture waits in preparing instead of
  // taking it as the first key.
  ASSERT_TRUE(set_capture_mode_for(true, 8, kWindow));
  auto start = reports().back();
  EXPECT_EQ(start["phase"], "preparing");
  EXPECT_EQ(start["pressed"], (nlohmann::ordered_json{"AltRight"}));
  // A full press and release during preparing is swallowed but leaves no trace in the candidate.
  EXPECT_TRUE(swallowed(mac::kSpace, true));
  EXPECT_TRUE(swallowed(mac::kSpace, false));
  // The release of the last key held from before moves the phase from preparing to capturing, with
  // an empty candidate.
  EXPECT_TRUE(swallowed(mac::kRightOption, false));
  auto last = reports().back();
  EXPECT_EQ(last["phase"], "capturing");
  EXPECT_EQ(last["candidate"], nlohmann::ordered_json::array());
  ASSERT_TRUE(set_capture_mode_for(false, 8, kWindow));
}

TEST_F(CaptureTest, EndingWithAKeyHeldDrainsAndTheWatchdogEndsIt) {
  start_ready();
  ASSERT_TRUE(set_capture_mode_for(true, 9, kWindow));
  (void)sim->key(mac::kK, true);
  EXPECT_TRUE(set_capture_mode_for(false, 1234, kWindow));  // another capture's id: no change
  EXPECT_TRUE(hook_flags().capture_active.load());
  // K is still down, so the capture keeps its active flag and drains, which leaves time for the
  // release to arrive and be hidden.
  ASSERT_TRUE(set_capture_mode_for(false, 9, kWindow));
  EXPECT_EQ(hook_flags().capture_phase.load(), kPhaseDraining);
  EXPECT_TRUE(hook_flags().capture_active.load());
  ASSERT_TRUE(eventually([] { return hook_flags().capture_phase.load() == kPhaseIdle; }));  // 1.5 s watchdog
  EXPECT_FALSE(hook_flags().capture_active.load());
  // Slot 75 is the K key. The watchdog clears it although no release has been seen.
  EXPECT_FALSE(hook_flags().physical_keys[75].load());
  (void)reports();
  EXPECT_TRUE(swallowed(mac::kK, false));  // its press was hidden, so is its late release
  EXPECT_TRUE(reports().empty());
}

// The exit stops and joins an armed watchdog before its delay: it ends without touching the
// capture state, and no thread of it remains to write that state while the process exits.
TEST_F(CaptureTest, StoppingTheModuleThreadsEndsAnArmedWatchdogWithoutItsWork) {
  start_ready();
  ASSERT_TRUE(set_capture_mode_for(true, 11, kWindow));
  (void)sim->key(mac::kK, true);
  ASSERT_TRUE(set_capture_mode_for(false, 11, kWindow));
  ASSERT_EQ(hook_flags().capture_phase.load(), kPhaseDraining);
  module_threads().stop_and_join();
  EXPECT_EQ(hook_flags().capture_phase.load(), kPhaseDraining);
  EXPECT_TRUE(hook_flags().physical_keys[75].load());
  // With the watchdog gone, the held key's own release still ends the drain.
  EXPECT_TRUE(swallowed(mac::kK, false));
  EXPECT_EQ(hook_flags().capture_phase.load(), kPhaseIdle);
}

TEST_F(CaptureTest, PageReportsConfirmTheTapWhileItRunsAndDriveTheCaptureWhenItDoesNot) {
  start_ready();
  ASSERT_TRUE(set_capture_mode_for(true, 10, kWindow));
  EXPECT_FALSE(capture_dom_key(kWindow, 10, "KeyK", true, false, std::nullopt));  // the tap has not seen it
  (void)sim->key(mac::kK, true);
  auto tap_token = hook_flags().capture_press_tokens[75].load();
  (void)reports();
  // Once the tap has recorded the press, the page's report of the same key returns the tap's token
  // and adds no second report.
  EXPECT_EQ(capture_dom_key(kWindow, 10, "KeyK", true, false, std::nullopt), tap_token);
  EXPECT_TRUE(reports().empty());
  (void)sim->key(mac::kK, false);
  // The tap has already handled this release, so the page's late report gets no token back.
  EXPECT_FALSE(capture_dom_key(kWindow, 10, "KeyK", false, false, tap_token));
  ASSERT_TRUE(set_capture_mode_for(false, 10, kWindow));

  // Without an engine the page's reports drive the capture, and the first press is given a token
  // of its own.
  engine.reset();  // no tap
  ASSERT_TRUE(set_capture_mode_for(true, 11, kWindow));
  auto token = capture_dom_key(kWindow, 11, "KeyK", true, false, std::nullopt);
  ASSERT_TRUE(token);
  EXPECT_NE(*token, 0u);
  // A wrong token, another capture's id, a repeat and a wrongly cased code each return nothing.
  // None of them disturbs the held press, so the matching release further down still returns its
  // token.
  EXPECT_FALSE(capture_dom_key(kWindow, 11, "KeyK", false, false, *token + 1));
  EXPECT_FALSE(capture_dom_key(kWindow, 12, "KeyK", false, false, *token));
  EXPECT_FALSE(capture_dom_key(kWindow, 11, "KeyK", true, true, std::nullopt));  // a repeat
  EXPECT_FALSE(capture_dom_key(kWindow, 11, "keyK", true, false, std::nullopt));
  EXPECT_EQ(capture_dom_key(kWindow, 11, "KeyK", false, false, *token), *token);
  ASSERT_TRUE(set_capture_mode_for(false, 11, kWindow));
}

TEST_F(CaptureTest, AKeyFromAnotherWindowEndsTheCapture) {
  start_ready();
  ASSERT_TRUE(set_capture_mode_for(true, 13, kWindow));
  sim_foreground()->set_active_window(99);
  ASSERT_TRUE(eventually([] { return context::foreground_window() == 99; }));
  // The key belongs to the other window, so it passes through, and the capture ends without a call
  // to switch it off.
  EXPECT_FALSE(swallowed(mac::kA, true));
  EXPECT_FALSE(hook_flags().capture_active.load());
  EXPECT_EQ(reports().back()["phase"], "idle");
  (void)sim->key(mac::kA, false);
}

TEST_F(CaptureTest, ARecordingHoldingTheKeyboardRefusesACaptureAndTheReverse) {
  // Window 0 is no valid owner for a capture.
  EXPECT_FALSE(set_capture_mode_for(true, 1, 0));
  EXPECT_TRUE(KeyboardEngine::try_begin_recording_capture());
  EXPECT_FALSE(set_capture_mode_for(true, 1, kWindow));
  // No recording really runs here, so the test gives the claim back by hand.
  hook_flags().recording_capture_busy.store(false);
  ASSERT_TRUE(set_capture_mode_for(true, 1, kWindow));
  EXPECT_FALSE(KeyboardEngine::try_begin_recording_capture());
  // The refused attempt must not leave the busy flag set, or later captures would be refused.
  EXPECT_FALSE(hook_flags().recording_capture_busy.load());
  ASSERT_TRUE(set_capture_mode_for(false, 1, kWindow));
}

TEST(CaptureReport, PayloadMembersInOrder) {
  CaptureKeyEvent e;
  // A phase number of 9 is written as idle.
  e.phase = 9;
  e.capture_id = 3;
  e.pressed = {HotkeyKey::plain(HotkeyKey::Kind::AltRight)};
  e.pressed_tokens = {{"AltRight", 5}};
  // Comparing the dumped text also checks member order. Unset code and down appear as null rather
  // than being left out.
  EXPECT_EQ(capture_event_json(e).dump(),
            R"({"active":false,"candidate":[],"capture_id":3,"code":null,"down":null,"phase":"idle",)"
            R"("pressed":["AltRight"],"pressed_tokens":{"AltRight":5},"repeat":false})");
}

}  // namespace
}  // namespace parlino::test
