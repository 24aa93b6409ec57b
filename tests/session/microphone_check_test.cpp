// The settings' microphone test and the microphone switch, as the controller serves them.
#include "session/controller_fixture.h"

#include "app/commands/audio_commands.h"

namespace parlino::session {
namespace {

using namespace std::chrono_literals;
using test_support::ControllerTest;
namespace mt = audio::microphone_test;
using Reply = std::optional<locale::LocalizedMessage>;

// Checks how the controller starts, watches and ends the settings' microphone test, and how it
// switches microphones. Tests either hand a control to the controller directly through control(),
// which needs no running loop, or send it on the audio channel once start_loop() has run. The
// test's state is shared: the controller receives it with the start, and the fixture reads it as
// the settings page would. Each such read also keeps the test alive, so where a test reads the
// status is part of its timing.
class MicrophoneCheckTest : public ControllerTest {
 protected:
  // A start as the command sends it: its reply, or none when the command stopped waiting first.
  std::optional<Reply> start_test(std::uint64_t revision, bool waiting = true) {
    auto [tx, rx] = rt::oneshot<Reply>();
    mt::AudioControl start = mt::StartTest{revision, std::make_unique<rt::OneshotSender<Reply>>(std::move(tx)), state};
    // Held in an optional so the receiving end can be destroyed before the control is served; that
    // is how the controller can tell that the command has given up.
    std::optional<rt::OneshotReceiver<Reply>> receiver(std::move(rx));
    if (!waiting) receiver.reset();
    control(std::move(start));
    if (!receiver) return std::nullopt;
    // The outer optional is empty when the sender was dropped without a reply. The inner one is
    // the reply: empty for success, otherwise the message that explains the refusal.
    return run(receiver->recv());
  }
  // Serves the control as the loop does, a switch's engine work included.
  void control(mt::AudioControl message) {
    // The lambda is mutable so the message can be moved on into the coroutine; it holds a one-shot
    // sender that cannot be copied.
    await([m = std::move(message)](SessionController& controller) mutable { return serve(controller, std::move(m)); });
  }
  static rt::Task<void> serve(SessionController& controller, mt::AudioControl message) {
    // Handling the control does not open the microphone by itself: for an accepted start it
    // returns the work still to be run, and otherwise nothing. Leaving out the step below would
    // leave such a start unanswered.
    auto test_start = controller.handle_audio_control(std::move(message), false);
    if (test_start) co_await controller.run_microphone_test_start(std::move(*test_start));
    co_await controller.reclaim_audio();
  }
  // The page reads the test's status (a sign of life).
  mt::MicrophoneTestSnapshot read_status() {
    // The reading carries the runtime's virtual time in a steady_clock type. With the real clock,
    // the time since the last read would not follow the test's advances.
    return state->snapshot(std::chrono::steady_clock::time_point(rt::Clock::now().time_since_epoch()));
  }
  // A start that the controller answered with success.
  bool started() {
    auto reply = start_test(revision());
    return reply && !*reply;
  }
  // A start sent on the loop's channel, as the settings command sends it while the loop runs.
  bool started_through_loop() {
    auto [tx, rx] = rt::oneshot<Reply>();
    // Needs a running loop, since nothing else here takes the message from the channel and answers
    // it.
    audio_controls->send(mt::StartTest{revision(), std::make_unique<rt::OneshotSender<Reply>>(std::move(tx)), state});
    auto reply = run(rx.recv());
    return reply && !*reply;
  }
  bool running() {
    return on([](SessionController& controller) { return controller.microphone_test_running(); });
  }
  std::uint64_t revision() const { return manager->account_revision(); }

  std::shared_ptr<mt::MicrophoneTestState> state = std::make_shared<mt::MicrophoneTestState>();
};

TEST_F(MicrophoneCheckTest, StartRepliesFollowTheControllersState) {
  build();
  // A revision other than the manager's is refused before anything is opened.
  auto reply = start_test(revision() + 2);
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((*reply)->id(), "native.voice_failure.sign_in_required.message") << "the account changed meanwhile";

  await([this](SessionController& controller) {
    return controller.handle_keyboard_event(keyboard::VoiceDown{kb_now()}, "ui_channel");
  });
  ASSERT_TRUE(c->active());
  reply = start_test(revision());
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((*reply)->id(), "native.microphone.finish_recording");
  EXPECT_TRUE(c->active()) << "the recording is left alone";
  // The recording has to end first, or the next start would be refused like the one above.
  on([](SessionController& controller) {
    controller.cancel_active_session("user_cancel");
    return 0;
  });

  reply = start_test(revision());
  ASSERT_TRUE(reply);
  EXPECT_FALSE(*reply) << (*reply)->id();
  EXPECT_TRUE(running());
  EXPECT_TRUE(read_status().active);
  EXPECT_EQ(read_status().device, "Desk Mic");

  // A stop ends it and answers.
  auto [stop_tx, stop_rx] = rt::oneshot<std::monostate>();
  control(mt::StopTest{std::make_unique<rt::OneshotSender<std::monostate>>(std::move(stop_tx))});
  EXPECT_TRUE(run(stop_rx.recv()).has_value());
  EXPECT_FALSE(running());
  EXPECT_FALSE(read_status().active);
}

TEST_F(MicrophoneCheckTest, AStartWhoseCommandGaveUpIsIgnored) {
  build();
  // No reply is expected here, so the empty outer optional is the right result; an empty inner one
  // would mean success.
  EXPECT_FALSE(start_test(revision(), false));
  EXPECT_FALSE(running());
  EXPECT_FALSE(state->running());
}

TEST_F(MicrophoneCheckTest, TheTestShowsTheLevelAndEndsThreeSecondsAfterTheLastStatusRead) {
  build();
  start_loop();
  ASSERT_TRUE(started());
  feed(1600, 12000);
  run(rt::advance(100ms));
  EXPECT_GT(read_status().level, 0.0f);
  // 2 s stay below the 3 s limit, and the read after them starts the count again.
  run(rt::advance(2s));
  (void)read_status();
  // Exactly 3 s after the read the test still runs; it ends only once the limit has been passed,
  // which the next 200 ms bring.
  run(rt::advance(3s));
  EXPECT_TRUE(running()) << "three seconds since the last read";
  run(rt::advance(200ms));
  EXPECT_FALSE(running());
  EXPECT_FALSE(state->running());
}

TEST_F(MicrophoneCheckTest, ARevokedPermissionStopsTheTestAsInterrupted) {
  build();
  start_loop();
  ASSERT_TRUE(started_through_loop());
  authorizer->set_status(2);
  run(rt::advance(250ms));
  EXPECT_FALSE(running());
  // The error can still be read after the test has ended, so a page that asks later learns why it
  // stopped.
  auto snapshot = read_status();
  ASSERT_TRUE(snapshot.error_descriptor);
  EXPECT_EQ(snapshot.error_descriptor->id(), "native.microphone.interrupted") << "permission revoked during the test";
}

TEST_F(MicrophoneCheckTest, ATestStartedWhileAPracticePreparesEndsAfterSixtySeconds) {
  // The practice is put in place before the start, which is when the test has to be given its 60 s
  // limit.
  onboarding->target.emplace();
  onboarding->target->run_id = "run-1";
  onboarding->target->phase = onboarding::PracticePhase::Prepare;
  build();
  start_loop();
  ASSERT_TRUE(started());
  // 29 steps of 2 s make 58 s, and 1.9 s more make 59.9 s. No gap between reads reaches 3 s, so
  // the end at 60.1 s cannot come from a missing read.
  for (int i = 0; i < 29; ++i) {
    run(rt::advance(2s));
    (void)read_status();
  }
  run(rt::advance(1900ms));
  (void)read_status();
  EXPECT_TRUE(running()) << "59.9 s";
  run(rt::advance(200ms));
  EXPECT_FALSE(running()) << "the page kept reading, but the practice's test ends at 60 s";
}

TEST_F(MicrophoneCheckTest, ASwitchEndsTheTestAndABlankNameSelectsTheDefault) {
  host->add_device(platform::sim::SimDeviceSpec{"mic-2", "USB Mic", {1, 16000, platform::audio::SampleFormat::I16}});
  build();
  ASSERT_TRUE(started());
  control(mt::SwitchMicrophone{"USB Mic"});
  EXPECT_FALSE(running());
  EXPECT_EQ(c->selected_microphone(), "USB Mic");
  // Three spaces count as no name: the selection becomes empty, and no device called "   " is
  // looked for.
  control(mt::SwitchMicrophone{"   "});
  EXPECT_EQ(c->selected_microphone(), std::nullopt);
}

// After a dictation the engine holds the stop's pending pause; once its thread has ended the
// engine is idle, and a switch is applied at once.
TEST_F(MicrophoneCheckTest, ASwitchAfterADictationIsAppliedAtOnce) {
  host->add_device(platform::sim::SimDeviceSpec{"mic-2", "USB Mic", {1, 16000, platform::audio::SampleFormat::I16}});
  real_finishing = true;
  build();
  await([this](SessionController& controller) {
    return controller.handle_keyboard_event(keyboard::VoiceDown{kb_now()}, "ui_channel");
  });
  ASSERT_TRUE(c->active());
  feed(16000);
  await([this](SessionController& controller) { return controller.finish_active("shortcut_down", false); });
  ASSERT_FALSE(c->active());
  const auto paused = [this] {
    // Both conditions are needed: the pending pause shows that the stop has reached the engine,
    // and idle shows that its thread has ended. Idle alone could not tell this state from an
    // engine that was never paused.
    return on([](SessionController& controller) {
      auto& audio = SessionControllerTestApi(controller).audio();
      return audio && audio->has_pending_pause() && audio->idle();
    });
  };
  // Real time, not the runtime's clock: the pause runs on a thread that rt::advance does not move.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!paused() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_TRUE(paused()) << "the stop's pause thread never ended";

  log::Capture logs;
  control(mt::SwitchMicrophone{"USB Mic"});
  // The two checks belong together: the switch was not put off, and it completed exactly once, as
  // applied.
  EXPECT_TRUE(logs.with_message("microphone switch deferred until the active recording finishes").empty());
  const auto done = logs.with_message("microphone switch completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("outcome")->to_string(), "applied");
  EXPECT_EQ(c->selected_microphone(), "USB Mic");
}

TEST_F(MicrophoneCheckTest, TheSettingsCommandsDriveTheControllersTest) {
  shell::ShellConfig config;
  config.windows.emplace_back().label = "settings";
  shell::HeadlessShell shell(std::move(config), {});
  ASSERT_TRUE(shell.start());
  auto settings = *shell.app().window("settings");
  ASSERT_TRUE(settings.show());
  ASSERT_TRUE(settings.focus());
  build();
  auto desktop = std::make_shared<app::DesktopState>(*store, "Parlino", "parlino");
  // Gives the commands the channel that the loop reads, so they reach the controller by the same
  // way as in started_through_loop().
  desktop->audio_control = *audio_controls;
  start_loop();

  auto started = run(app::microphone_test_start(shell.app(), settings, desktop,
                                                std::make_shared<auth::SessionManager>(*session)));
  ASSERT_TRUE(started) << started.error().message.id();
  EXPECT_EQ((*started)["active"], true);
  EXPECT_EQ((*started)["device"], "Desk Mic");
  feed(1600, 12000);
  run(rt::advance(100ms));
  auto status = app::microphone_test_status(settings, *desktop);
  ASSERT_TRUE(status);
  EXPECT_GT((*status)["level"].get<double>(), 0.0);

  // No status read for more than 3 s: the controller ends the test.
  run(rt::advance(3s));
  EXPECT_TRUE(running());
  run(rt::advance(200ms));
  EXPECT_FALSE(running());
  // The test has already ended, yet the stop still succeeds. Its error is null, since running out
  // of status reads is a normal end, unlike a revoked permission.
  auto stopped = run(app::microphone_test_stop(settings, desktop));
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["active"], false);
  EXPECT_TRUE((*stopped)["error"].is_null());
}

}  // namespace
}  // namespace parlino::session
