// Keyboard input while the previous dictation is still finishing, and a sign-out meanwhile.
#include "session/finish_fixture.h"

namespace parlino::session {
namespace {

using namespace std::chrono_literals;
using test_support::FinishTest;

// The event is a function of the instant because the cases are built when the tests are
// registered, before a fixture and its clock exist. `enter_signals` counts the signals added by
// the event, not the total.
struct InputCase {
  const char* name;
  std::function<keyboard::KeyboardEvent(keyboard::Instant)> event;
  bool busy_notice;
  std::uint64_t consumed_press;  // the highest consumed press token afterwards
  std::uint64_t enter_signals;
  bool abandons;
};

class FinishingTest : public FinishTest {};
class FinishingInputTest : public FinishTest, public ::testing::WithParamInterface<InputCase> {};

// Each event goes through the controller's ordinary keyboard entry while a finish is running. The
// finish must survive and no recording may start; what varies is whether the user is told that
// dictation is busy, whether the press is marked as consumed and whether Return is passed on.
TEST_P(FinishingInputTest, InputWhileFinishingStartsNoRecording) {
  const auto& k = GetParam();
  record_and_stop(16000);
  // The keyboard's count is cumulative, so it is read beforehand and compared as a difference.
  const auto enter_before = keyboard->enter_signals();
  // Drops what the recording and its stop wrote, so that the notice and the hide looked up below
  // come from this event.
  journal->clear();
  const auto event = k.event(kb_now());
  await([&event](SessionController& controller) { return controller.handle_keyboard_event(event, "ui_channel"); });
  EXPECT_FALSE(c->active());
  EXPECT_TRUE(finisher->running()) << "the finish continues";
  EXPECT_EQ(journal->contains("bar.set_notice capsuleNotice.hintBusy"), k.busy_notice);
  EXPECT_EQ(c->last_finalized_press(), k.consumed_press);
  EXPECT_EQ(keyboard->enter_signals() - enter_before, k.enter_signals);
  EXPECT_EQ(journal->contains("bar.hide"), k.abandons);
  EXPECT_EQ(c->finishing_cancel_requested(), k.abandons);
}

using platform::hotkey::ShortcutKind;
// Makes a press that carries the numbers 7 and 3. The cases expect 7 as the consumed token, so the
// two differ on purpose to show which one is taken.
const auto kPress = [](ShortcutKind kind) {
  return [kind](keyboard::Instant at) -> keyboard::KeyboardEvent {
    return keyboard::Pressed{kind, 7, 3, test_support::keys("AltRight"), at, at, false, 0, keyboard::Origin::native(),
                             std::nullopt};
  };
};

// Events that would start something, such as a press, a click or a key going down, bring the busy
// notice. Releases, cancellations and focus changes pass silently. Plain Return gives one signal
// and Shift+Return none. None of these events abandons the finish.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FinishingInputTest,
    ::testing::Values(
        InputCase{"resolved_press",
                  [](keyboard::Instant at) -> keyboard::KeyboardEvent {
                    // An already resolved press is consumed without a notice. Its family id is 9
                    // and its press id 4, and the expected token is 9.
                    return keyboard::Resolved{keyboard::ShortcutDecision{.extension = false,
                                                                         .superseded_press_id = 0,
                                                                         .origin = keyboard::Origin::native(),
                                                                         .focused = std::nullopt,
                                                                         .at = at,
                                                                         .started_at = at,
                                                                         .keys = test_support::keys("AltRight"),
                                                                         .family_id = 9,
                                                                         .press_id = 4,
                                                                         .queued = false,
                                                                         .kind = ShortcutKind::Voice}};
                  },
                  false, 9, 0, false},
        InputCase{"voice_press", kPress(ShortcutKind::Voice), true, 7, 0, false},
        InputCase{"translation_press", kPress(ShortcutKind::Translation), true, 7, 0, false},
        InputCase{"release",
                  [](keyboard::Instant at) -> keyboard::KeyboardEvent {
                    // Carries the same numbers as the presses above, yet nothing is consumed: the
                    // token stays at 0.
                    return keyboard::Released{ShortcutKind::Voice, false, 7, 3, test_support::keys("AltRight"), at, at};
                  },
                  false, 0, 0, false},
        InputCase{"webview_focus_change",
                  [](keyboard::Instant) -> keyboard::KeyboardEvent { return keyboard::WebViewPressCancelled{5}; },
                  false, 0, 0, false},
        InputCase{"dictation_click",
                  [](keyboard::Instant at) -> keyboard::KeyboardEvent { return keyboard::DictationClick{5, 6, at}; },
                  true, 0, 0, false},
        InputCase{"quick_dock",
                  [](keyboard::Instant at) -> keyboard::KeyboardEvent { return keyboard::QuickDockClick{1, at}; },
                  true, 0, 0, false},
        InputCase{"voice_down", [](keyboard::Instant at) -> keyboard::KeyboardEvent { return keyboard::VoiceDown{at}; },
                  true, 0, 0, false},
        InputCase{"voice_up", [](keyboard::Instant at) -> keyboard::KeyboardEvent { return keyboard::VoiceUp{at}; },
                  false, 0, 0, false},
        InputCase{"assistant_down",
                  [](keyboard::Instant at) -> keyboard::KeyboardEvent { return keyboard::AssistantDown{at}; }, true, 0,
                  0, false},
        InputCase{"return",
                  [](keyboard::Instant at) -> keyboard::KeyboardEvent { return keyboard::EnterPressed{false, at}; },
                  false, 0, 1, false},
        InputCase{"shift_return",
                  [](keyboard::Instant at) -> keyboard::KeyboardEvent { return keyboard::EnterPressed{true, at}; },
                  false, 0, 0, false},
        InputCase{"shortcut_cancelled",
                  [](keyboard::Instant at) -> keyboard::KeyboardEvent { return keyboard::ChordConflict{at}; }, false,
                  0, 0, false},
        InputCase{"binding_hold",
                  [](keyboard::Instant at) -> keyboard::KeyboardEvent {
                    return keyboard::BindingHold{ShortcutKind::Voice, {}, {}, at};
                  },
                  false, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike the events in the table, Escape ends the finish. Its control becomes Cancelled, which
// keeps the user's own choice apart from a timeout or an account change.
TEST_F(FinishingTest, EscapeWhileFinishingEndsTheFinishAsCancelled) {
  record_and_stop(16000);
  auto control = finisher->current()->control;
  await([this](SessionController& controller) {
    return controller.handle_keyboard_event(keyboard::EscapePressed{kb_now()}, "keyboard_channel");
  });
  EXPECT_FALSE(finisher->running());
  EXPECT_EQ(control->current(), WorkState::Cancelled);
  EXPECT_TRUE(journal->contains("bar.hide"));
}

// The controller is destroyed while a task waits in its finishing wait: the destructor ends the
// wait before the channels and state it polls go (ASan: a use after free otherwise).
TEST_F(FinishingTest, TheControllerCanBeDestroyedDuringAFinishingWait) {
  build();
  // Sleeps far longer than the test runs, so the destructor is the one thing that can end the
  // wait.
  auto never = []() -> rt::Task<int> {
    co_await rt::sleep(24h);
    co_return 0;
  };
  auto waiting = runtime->spawn(c->await_while_finishing("task", never()));
  // Lets the task enter its wait first; destroying the controller before that would test nothing.
  run(rt::advance(0s));
  EXPECT_FALSE(waiting.is_finished());
  owned.reset();
  c = nullptr;
  // Checked before the runtime gets another turn: the wait has to be over by the time the
  // destructor returns.
  EXPECT_TRUE(waiting.is_finished());
  // The join reports a failure, because the inner task never produced its number.
  EXPECT_FALSE(run(waiting.join()));
  // Gives anything left behind a second in which to run and touch the destroyed controller, where
  // ASan would report it.
  run(rt::advance(1s));
}

// The same key down that brings the busy notice in the table gives up the finish when an update is
// forced: no notice, a hidden bar and a cancel request.
TEST_F(FinishingTest, AForcedUpdateAbandonsTheFinishOnAnyKey) {
  record_and_stop(16000);
  forced_update = true;
  journal->clear();
  on([this](SessionController& controller) {
    controller.handle_finishing_keyboard_event(keyboard::VoiceDown{kb_now()}, "ui_channel");
    return 0;
  });
  EXPECT_FALSE(journal->contains("bar.set_notice capsuleNotice.hintBusy"));
  EXPECT_TRUE(journal->contains("bar.hide"));
  EXPECT_TRUE(c->finishing_cancel_requested());
}

TEST_F(FinishingTest, ASignOutDuringAFinishHidesTheVoiceBarWithinAQuarterSecond) {
  record_and_stop(16000);
  auto control = finisher->current()->control;
  // After the sign-out the test makes no direct call on the controller, so its loop must be
  // running to notice the change.
  start_loop();
  journal->clear();
  ASSERT_TRUE(run(session->clear_local_session_after_account_change()));
  run(rt::advance(250ms));
  EXPECT_TRUE(journal->contains("bar.hide"));
  // Stale rather than Cancelled: the work ended because its account went away, not because the
  // user pressed Escape.
  EXPECT_EQ(control->current(), WorkState::Stale);
}

}  // namespace
}  // namespace parlino::session
