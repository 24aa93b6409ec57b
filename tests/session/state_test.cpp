// Construction, the controller's own state operations and the voice-failure presentation.
#include "session/controller_fixture.h"

namespace parlino::session {
namespace {

using namespace std::chrono_literals;

using test_support::ControllerTest;

TEST_F(ControllerTest, ConstructionInstallsTheSavedOrDefaultShortcuts) {
  build();
  // The script is shared with the fake keyboard, so its mutex is held while the list is read.
  std::lock_guard lock(keyboard->script->m);
  // The shortcuts are applied once as a complete set: the one entry joins three bindings with
  // bars. Applying them one at a time would give several entries and fail here.
  ASSERT_EQ(keyboard->script->applied.size(), 1u);
  EXPECT_EQ(keyboard->script->applied[0], "AltRight|AltRight+Space|AltRight+ShiftRight");
  EXPECT_TRUE(c->shortcuts_enabled());
  EXPECT_TRUE(c->audio().has_value()) << "the microphone prepared at construction is adopted";
}

TEST_F(ControllerTest, ASecondControllerOnAVoiceBarWhoseActionsAreTakenFails) {
  auto bar = std::make_unique<parlino::test::FakeVoiceBar>(journal);
  // The actions can be taken once. Taking them here leaves the controller, which needs them for
  // itself, with a voice bar it cannot use.
  ASSERT_TRUE(bar->take_actions());
  auto [ui_tx, ui_rx] = rt::channel<keyboard::KeyboardEvent>();
  // The other services are complete enough for construction to succeed, so the used-up voice bar
  // is the sole obstacle. Where just one end of a channel is passed, the other is destroyed at
  // once and nothing can arrive. Designated initialisers must follow the order in which the
  // members are declared, so a new service goes in at its own place.
  ControllerServices services{.history = *store,
                              .durability = durability,
                              .voice_bar = std::move(bar),
                              .assistant = assistant,
                              .assistant_actions = rt::channel<assistant::AssistantAction>().second,
                              .termination = termination,
                              .tray_actions = rt::channel<tray::TrayAction>().second,
                              .ui_keyboard_events = std::move(ui_rx),
                              .history_copies = rt::channel<HistoryResultCopied>().second,
                              .audio_controls = rt::channel<audio::microphone_test::AudioControl>().second,
                              .online_updates = nullptr,
                              .desktop_updates = nullptr,
                              .onboarding = onboarding,
                              .onboarding_actions = rt::channel<onboarding::OnboardingAction>().second,
                              .keyboard = std::make_unique<parlino::test::FakeKeyboard>(journal),
                              .finishing = std::make_unique<parlino::test::FakeFinishing>(journal),
                              .target_capture = targets,
                              .delivery = delivery,
                              .transforms = nullptr,
                              .productivity = nullptr,
                              .new_metrics = nullptr,
                              .speech_event_sender = rt::channel<asr::parlino::SessionAsrEvent>().first,
                              .speech_events = rt::channel<asr::parlino::SessionAsrEvent>().second,
                              .interrupts = rt::channel<std::monostate>().second,
                              .forced_update_engaged = nullptr,
                              .present_forced_update = nullptr,
                              .seed = std::nullopt};
  auto asr_provider = std::make_shared<parlino::test::FakeAsrProvider>(journal, *leases);
  auto created = SessionController::create(*session, config, asr_provider, std::move(services));
  ASSERT_FALSE(created);
  // Comparing the message pins the cause; a failure from any other service would not pass.
  EXPECT_EQ(created.error().message(), voice_bar::kActionsTaken);
}

// A copy from the history counts as delivery of the pending transcript only if the account
// revision, session and text all agree. Each of the first three cases changes one of them and must
// leave the transcript waiting.
TEST_F(ControllerTest, AHistoryCopyClearsThePendingTranscriptOnlyOnAnExactMatch) {
  build();
  const auto current = manager->account_revision();
  struct Case {
    const char* name;
    HistoryResultCopied copy;
    bool cleared;
  };
  const Case cases[] = {
      {"other account revision", {"s1", "hello", current + 2}, false},
      {"text differs in one byte", {"s1", "hellO", current}, false},
      {"other session", {"s2", "hello", current}, false},
      {"exact match", {"s1", "hello", current}, true},
  };
  for (const auto& tc : cases) {
    on([&](SessionController& controller) {
      // Text and session are set again for each case, so no case depends on what the one before it
      // cleared.
      SessionControllerTestApi(controller).pending_transcript() = "hello";
      SessionControllerTestApi(controller).pending_transcript_session() = "s1";
      controller.handle_history_result_copied(tc.copy);
      EXPECT_EQ(!controller.pending_transcript().has_value(), tc.cleared) << tc.name;
      return 0;
    });
  }
  on([](SessionController& controller) {
    SessionControllerTestApi(controller).pending_transcript() = "hello";
    SessionControllerTestApi(controller).pending_transcript_session() = "s1";
    // Without a session id the session is not compared, although one is stored with the
    // transcript.
    controller.clear_pending_result_if_matches(std::nullopt, "hello");
    EXPECT_FALSE(controller.pending_transcript()) << "a text match alone clears without a session id";
    return 0;
  });
}

TEST_F(ControllerTest, NoVoiceFailuresDiscardShortOnesOfferRetryAndShowTheSilenceCheckOnTheThird) {
  build();
  on([&](SessionController& controller) {
    // Puts a new attempt in place before each failure, because showing one uses the attempt up.
    // Without it there would be no recording to offer for a retry.
    auto attempt = [&] {
      SessionControllerTestApi(controller).recording_attempt() = RecordingAttempt{Dictation{}, "rec-1", "acct", std::nullopt, OutputSelection{},
                                                        manager->account_revision(), false};
    };
    attempt();
    // 1,200 ms is under the limit, so the failure leaves no trace: no retry offer, no attempt and
    // no step in the streak.
    SessionControllerTestApi(controller).last_failure_audio_ms() = 1200;
    controller.show_voice_failure(VoiceFailure::NoSpeech);
    EXPECT_FALSE(controller.retry_attempt()) << "below 1,500 ms: silent, no retry";
    EXPECT_FALSE(controller.recording_attempt());
    EXPECT_EQ(controller.silent_failure_streak(), 0u);

    for (int i = 1; i <= 4; ++i) {
      attempt();
      // The first round sits exactly on the limit, and 1,500 ms is no longer short. The other
      // rounds have no known length, which must not be taken for a short recording.
      SessionControllerTestApi(controller).last_failure_audio_ms() = i == 1 ? std::optional<std::uint64_t>(1500) : std::nullopt;
      controller.show_voice_failure(VoiceFailure::SilentAudio);
      // The empty string stands in when there is no offer, so a missing retry shows up as a failed
      // comparison, with the round's number, and not as access to an absent value.
      EXPECT_EQ(controller.retry_attempt() ? controller.retry_attempt()->recording_id : "", "rec-1") << i;
    }
    // The streak runs 1, 2, 3; the third failure shows the silence check and resets it, so the
    // fourth brings it to 1 again.
    EXPECT_EQ(controller.silent_failure_streak(), 1u) << "the fourth starts counting again";

    controller.show_voice_failure(VoiceFailure::SignInRequired);
    EXPECT_FALSE(controller.retry_attempt()) << "other kinds withdraw the retry offer";
    return 0;
  });
  // Two cards for six failures: the silence check on the third silent one and the sign-in card at
  // the end. The short failure and the other silent ones raise none.
  EXPECT_EQ(journal->with_prefix("bar.card").size(), 2u);
  EXPECT_TRUE(journal->contains("bar.card 9 silence_check"));
  EXPECT_TRUE(journal->contains("bar.card 3 sign_in_required"));
  EXPECT_TRUE(journal->contains("bar.retry_task rec-1"));
}

// A start that fails on the connection, before there is a recording, must still be visible: it
// raises the card and one failure update, and the voice bar is not hidden.
TEST_F(ControllerTest, AStartTheAccountServiceCouldNotAnswerShowsTheFailureCard) {
  build();
  on([](SessionController& controller) {
    controller.report_start_failure(Error(VoiceFailure::ConnectionFailed));
    return 0;
  });
  EXPECT_TRUE(journal->contains("bar.card 7 connection_failed"));
  EXPECT_EQ(journal->with_prefix("bar.update_failure").size(), 1u);
  EXPECT_TRUE(journal->with_prefix("bar.hide").empty());
}

// The same failure is shown twice with a different access status in between. The controller thus
// reads the status when it presents the failure, and picks the permission card for status 2 and
// the microphone card for status 3.
TEST_F(ControllerTest, MicrophoneUnavailableShowsThePermissionCardWhileAccessIsDenied) {
  build();
  authorizer->set_status(2);
  on([](SessionController& controller) {
    controller.show_voice_failure(VoiceFailure::MicrophoneUnavailable);
    return 0;
  });
  authorizer->set_status(3);
  on([](SessionController& controller) {
    controller.show_voice_failure(VoiceFailure::MicrophoneUnavailable);
    return 0;
  });
  // The full list is compared, which fixes the order of the cards and rules out extra ones.
  EXPECT_EQ(journal->with_prefix("bar.card"),
            (std::vector<std::string>{"bar.card 0 microphone_permission", "bar.card 2 microphone_unavailable"}));
}

TEST_F(ControllerTest, DeviceHashesNameTheSystemDefaultAndNeverTheDevice) {
  // A missing device is hashed as the text `system-default`, so log entries for the default
  // microphone agree whichever way it was requested.
  EXPECT_EQ(device_hash(std::nullopt), device_hash(std::string("system-default")));
  // A fixed expected value means that the hash depends on the name alone, with nothing that varies
  // by run or machine. Changing the hash would break comparison with entries already logged.
  EXPECT_EQ(device_hash(std::string("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace parlino::session
