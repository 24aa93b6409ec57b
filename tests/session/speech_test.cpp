// Speech-session events of the active recording, entry authorisation and microphone preparation.
#include "session/controller_fixture.h"

namespace parlino::session {
namespace {

using namespace std::chrono_literals;
using test_support::ControllerTest;
namespace ev = asr::parlino::event;

// Drives the controller through its own entry points, a key press to begin a recording and speech
// events addressed by task id, so its routing and state changes are under test and not set by
// hand.
class SpeechTest : public ControllerTest {
 protected:
  void live() {
    await([this](SessionController& controller) {
      return controller.handle_keyboard_event(keyboard::VoiceDown{kb_now()}, "ui_channel");
    });
    // A failed assertion in a helper leaves the helper only, not the test that called it, so a
    // test would go on without an active recording.
    ASSERT_TRUE(c->active());
  }
  void event(std::string task, asr::parlino::AsrEvent e) {
    // The message is built inside the capture and then moved on to the controller, which is why
    // the lambda is mutable and can be run just once.
    await([m = asr::parlino::SessionAsrEvent{std::move(task), std::move(e)}](SessionController& controller) mutable {
      return controller.handle_asr_event(std::move(m));
    });
  }
};

TEST_F(SpeechTest, ConnectionNoticesAreShownUntilRestoredOrATranscriptArrives) {
  build();
  live();
  const std::string id = c->active()->recording_id;
  struct Step {
    asr::parlino::AsrEvent event;
    std::uint8_t status;
    bool notice;
    const char* shown;
  };
  // The steps form one sequence and must keep their order, as each starts from the state the last
  // one left. The second notice is there so that the snapshot after it has something to clear. A
  // null `shown` means that the step's journal output is not checked.
  const Step steps[] = {
      {ev::ConnectionNotice{locale::LocalizedMessage("native.asr.offline_recording")}, kSpeechRecovering, true,
       "bar.connection_status native.asr.offline_recording"},
      {ev::ConnectionRestored{}, kSpeechConnectedAgain, false, "bar.clear_connection_status"},
      {ev::ConnectionNotice{locale::LocalizedMessage("native.asr.offline_recording")}, kSpeechRecovering, true, nullptr},
      {ev::Snapshot{"hello"}, kSpeechTranscriptSeen, false, nullptr},
      {ev::Completed{"Hello."}, kSpeechCompleted, false, nullptr},
  };
  for (const auto& step : steps) {
    // Emptied before each step, so an entry left by an earlier notice cannot satisfy a later
    // check.
    journal->clear();
    event(id, step.event);
    EXPECT_EQ(c->active()->speech_status, step.status);
    EXPECT_EQ(c->active()->connection_notice.has_value(), step.notice);
    if (step.shown) {
      EXPECT_TRUE(journal->contains(step.shown)) << step.shown;
    }
  }
  journal->clear();
  event("another-recording", ev::ConnectionNotice{locale::LocalizedMessage("native.asr.offline_recording")});
  EXPECT_TRUE(journal->entries().empty()) << "events of other recordings are dropped";
  // A capture that fails to save still ends the active recording through the finisher, which
  // receives the reason capture_cap.
  event(id, ev::CaptureFailed{VoiceFailure::AudioSaveFailed});
  EXPECT_TRUE(journal->contains("finish.finish capture_cap false"));
}

TEST_F(SpeechTest, EntriesWaitForOnePermissionRequestAndItsAnswer) {
  build();
  authorizer->set_status(0);
  // With no answer coming, the first entry's request stays open. The second entry, 1 ms later,
  // must then be refused without asking again, which leaves the request count at 1.
  authorizer->answer_with(platform::sim::SimMicrophoneAuthorizer::Answer::Never);
  const auto entry = rt::Clock::now();
  EXPECT_FALSE(on([&](SessionController& controller) { return controller.authorize_recording_entry(entry); }));
  EXPECT_FALSE(on([&](SessionController& controller) { return controller.authorize_recording_entry(entry + 1ms); }));
  run(rt::advance(0s));
  EXPECT_EQ(authorizer->requests(), 1) << "no second request while one is open";
  EXPECT_TRUE(c->permission_request_in_flight());

  authorizer->complete_pending(3);
  start_loop();
  // The answer arrives by way of the running loop, so the test polls for it. The real sleep gives
  // other threads time, the zero advance lets ready tasks run, and the bound of 50 rounds of 10 ms
  // keeps a lost answer from hanging the test.
  for (int i = 0; i < 50 && on([](SessionController& controller) { return controller.permission_request_in_flight(); });
       ++i) {
    std::this_thread::sleep_for(10ms);
    run(rt::advance(0s));
  }
  const auto answered = on([](SessionController& controller) { return controller.permission_completed_at(); });
  ASSERT_TRUE(answered);
  // The comparison is strict: an entry at the very instant of the answer is refused, and one a
  // single nanosecond later is accepted. Input made while the permission prompt was open therefore
  // cannot start a recording.
  EXPECT_FALSE(on([&](SessionController& controller) { return controller.authorize_recording_entry(*answered); }))
      << "an input no later than the answer is refused";
  EXPECT_TRUE(on([&](SessionController& controller) {
    return controller.authorize_recording_entry(*answered + std::chrono::nanoseconds(1));
  }));
}

TEST_F(SpeechTest, AGateFailureLeavesTheRowOfAnEarlierRecordingAlone) {
  build();
  on([&](SessionController& controller) {
    // Plants the attempt of a previous recording. A start refused at the permission gate has made
    // no attempt of its own, so closing whatever attempt is found here would mark the wrong row as
    // failed.
    SessionControllerTestApi(controller).recording_attempt() = RecordingAttempt{Dictation{}, "earlier", "acct", std::nullopt, OutputSelection{},
                                                      manager->account_revision(), false};
    return 0;
  });
  authorizer->set_status(2);
  auto started = start(StartRequest{.entry = rt::Clock::now(),
                                    .destination = Dictation{},
                                    .target = std::nullopt,
                                    .reason = "shortcut_down",
                                    .selection = std::nullopt,
                                    .practice_target = std::nullopt,
                                    .press = std::nullopt});
  EXPECT_FALSE(started);
  if (!started) on([&](SessionController& controller) {
      controller.report_start_failure(started.error());
      return 0;
    });
  run(rt::advance(0s));
  // The prefix covers every kind of database entry, so this also rules out a new row for the
  // refused start.
  EXPECT_TRUE(journal->with_prefix("db.").empty());
  EXPECT_FALSE(journal->entries().empty()) << "the failure is still shown";
}

TEST_F(SpeechTest, AStartFailureAfterItsAttemptClosesThatRowAsAStartError) {
  build();
  on([](SessionController& controller) {
    // Dropping the prepared audio and removing the device are both needed: the first makes the
    // start open a microphone again, the second makes that fail.
    SessionControllerTestApi(controller).audio().reset();
    return 0;
  });
  host->remove_device("mic-1");
  await([this](SessionController& controller) {
    return controller.handle_keyboard_event(keyboard::VoiceDown{kb_now()}, "ui_channel");
  });
  run(rt::advance(0s));  // the rows are written on the blocking pool
  auto rows = journal->with_prefix("db.finalize");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].ends_with(" unknown start_error error"));
  EXPECT_EQ(journal->with_prefix("db.failure").size(), 1u);
  EXPECT_TRUE(journal->with_prefix("db.failure")[0].ends_with(" record microphone_unavailable"));
}

TEST_F(SpeechTest, SwitchingToTheDeviceInUseKeepsTheReservedCaptureButReportsTheSwitch) {
  build();
  on([](SessionController& controller) {
    SessionControllerTestApi state(controller);
    // A capture is reserved first and the streams are counted after it, so the comparison below
    // shows whether the switch itself opened another one.
    state.reserved_capture() = state.audio()->start_session().value();
    return 0;
  });
  const auto streams = host->streams().size();
  log::Capture capture;
  bool switched = false;
  await([&](SessionController& controller) -> rt::Task<void> {
    // An empty device asks for the system default.
    switched = static_cast<bool>(co_await controller.prepare_audio_device(std::nullopt));
  });
  EXPECT_TRUE(switched);
  EXPECT_EQ(host->streams().size(), streams) << "the device is not reopened";
  auto done = capture.with_message("microphone switch completed");
  ASSERT_EQ(done.size(), 1u);
  // The switch is logged as applied although nothing was reopened, and the log identifies the
  // requested device by its hash.
  EXPECT_EQ(done[0].field("outcome")->to_string(), "applied");
  EXPECT_EQ(done[0].field("requested_device_hash")->to_string(), device_hash(std::nullopt));
}

}  // namespace
}  // namespace parlino::session
