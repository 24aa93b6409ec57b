// The assistant's and the onboarding's requests to the controller.
#include "session/controller_fixture.h"

namespace parlino::session {
namespace {

using namespace std::chrono_literals;
using test_support::ControllerTest;
namespace aa = assistant::action;
namespace oa = onboarding::action;

// The helpers pass each request through await() as a closure that takes the controller, so a test
// can state its expectations right after the call.
class ActionsTest : public ControllerTest {
 protected:
  void assistant_action(assistant::AssistantAction action) {
    // The closure must be mutable: captures are const otherwise, and std::move(a) could not then
    // move the action into the handler. The action is spent after one call.
    await([a = std::move(action)](SessionController& controller) mutable {
      return controller.handle_assistant_action(std::move(a));
    });
  }
  void onboarding_action(onboarding::OnboardingAction action) {
    await([a = std::move(action)](SessionController& controller) mutable {
      return controller.handle_onboarding_action(std::move(a));
    });
  }
  // The answer comes back over a oneshot channel whose sender travels inside the action. A missing
  // answer also reads as false, so only a true result proves that the query was answered.
  bool idle() {
    auto [tx, rx] = rt::oneshot<bool>();
    onboarding_action(oa::IdleQuery{std::make_shared<rt::OneshotSender<bool>>(std::move(tx))});
    return run(rx.recv()).value_or(false);
  }
};

TEST_F(ActionsTest, AnAssistantRunStartsFinishesAndCancelsOnlyItsOwnRecording) {
  build();
  // StartVoice is accepted only for a run listed in generating; run 8 in the next test is not
  // listed and gets an error.
  assistant->generating.insert(4);
  assistant_action(aa::StartVoice{4});
  ASSERT_TRUE(c->active());
  ASSERT_TRUE(c->active()->is_assistant());
  EXPECT_EQ(std::get<AssistantRun>(c->active()->destination).run_id, 4u);
  const std::string attached = "attach_voice_parent_task 4 " + c->active()->recording_id;

  // Another run is refused while this one records, and actions for it change nothing.
  assistant->generating.insert(5);
  // Run 5 is generating too, so its refusal comes from run 4's recording and not from an ended
  // run.
  assistant_action(aa::StartVoice{5});
  // Comparing the whole call list also shows that run 5 was never attached to a recording.
  EXPECT_EQ(assistant->calls(), (std::vector<std::string>{attached, "voice_error 5 native.session.previous_processing"}));
  EXPECT_TRUE(journal->contains("bar.set_notice capsuleNotice.hintBusy"));
  assistant_action(aa::FinishVoice{5});
  assistant_action(aa::CancelVoice{5});
  EXPECT_TRUE(c->active());
  EXPECT_TRUE(journal->with_prefix("finish.").empty());

  assistant_action(aa::FinishVoice{4});
  EXPECT_TRUE(journal->contains("finish.finish assistant_action false"));
  EXPECT_FALSE(c->active());
}

TEST_F(ActionsTest, AnAssistantRunWhoseVoiceEndedStartsNothing) {
  build();
  assistant_action(aa::StartVoice{8});
  EXPECT_FALSE(c->active());
  EXPECT_EQ(assistant->calls(), std::vector<std::string>{"voice_error 8 native.session.previous_processing"});
}

TEST_F(ActionsTest, TheIdleQueryWaitsForAPendingManualCopy) {
  build();
  EXPECT_TRUE(idle());
  SessionControllerTestApi(*c).pending_transcript() = "Hello.";
  EXPECT_FALSE(idle());
  // Clearing the transcript first leaves the key press as the only cause of the second false.
  SessionControllerTestApi(*c).pending_transcript().reset();
  await([this](SessionController& controller) {
    return controller.handle_keyboard_event(keyboard::VoiceDown{kb_now()}, "ui_channel");
  });
  EXPECT_FALSE(idle());
}

TEST_F(ActionsTest, CancellingAPracticeRunStopsItsMicrophoneTestAndShortcutTry) {
  onboarding->target.emplace();
  onboarding->target->run_id = "run-1";
  onboarding->target->phase = onboarding::PracticePhase::Prepare;
  build();
  auto state = std::make_shared<audio::microphone_test::MicrophoneTestState>();
  bool started = false;
  await([&](SessionController& controller) -> rt::Task<void> {
    started = static_cast<bool>(co_await controller.start_microphone_test(state));
  });
  ASSERT_TRUE(started);
  on([](SessionController& controller) {
    // The try is planted directly under the practice run's id, so the cancel has both a microphone
    // test and a shortcut try to stop.
    SessionControllerTestApi(controller).shortcut_try_target() = "run-1";
    return 0;
  });
  // The id differs from the target's "run-1", so both must survive.
  onboarding_action(oa::CancelPractice{"run-2"});
  EXPECT_TRUE(c->microphone_test_running()) << "another run's cancel";
  EXPECT_TRUE(c->shortcut_try_target());
  onboarding_action(oa::CancelPractice{"run-1"});
  EXPECT_FALSE(c->microphone_test_running());
  // The test holds its own pointer to the state, so it can check that the microphone test itself
  // ended, besides what the controller reports.
  EXPECT_FALSE(state->running());
  EXPECT_FALSE(c->shortcut_try_target());
  EXPECT_TRUE(journal->contains("bar.hide"));
}

}  // namespace
}  // namespace parlino::session
