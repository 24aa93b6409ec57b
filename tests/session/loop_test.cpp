// The controller loop: its channels, timers, deadlines, stale keyboard batches and quit.
#include "session/controller_fixture.h"

namespace parlino::session {
namespace {

using namespace std::chrono_literals;

using test_support::ControllerTest;

// Drives the controller's loop on a virtual clock and checks what its timers and channels make it
// do. A test sets its fakes and settings, calls build(), may bring a dictation live by calling the
// controller directly, and then calls start_loop(). From there it sends on channels and advances
// the clock, and reads the outcome from the journal, the metrics or the controller's state through
// on(). State set before build(), such as the configuration, the shell's app or the updater, has
// to stay in that order.
class LoopTest : public ControllerTest {
 protected:
  // A duration of zero moves no timer closer; it lets the loop handle what is already queued.
  // Tests use it after a send, before they look at the result.
  void advance_loop(rt::Clock::duration d) { run(rt::advance(d)); }

  // A live hands-free dictation: a tap of the voice shortcut.
  void live_dictation(std::uint64_t family = 1) {
    // One instant serves as press, release and decision time, so the tap has no length.
    const auto at = kb_now();
    // The event goes straight to the controller and not through the channel, so the helper works
    // before the loop is started, which is how the tests here use it.
    await([this, family, at](SessionController& controller) {
      return controller.handle_keyboard_event(pressed(family, family, at), "keyboard_channel");
    });
    release_seen(family, family, at);
    {
      // The script's lock is held for this block only, so it is free again when the controller
      // handles the release below. insert_or_assign replaces a decision already scripted for the
      // same family; a plain insert would keep the old one.
      std::lock_guard lock(keyboard->script->m);
      keyboard->script->decisions.insert_or_assign(family, decision(family, family, at, at));
    }
    await([this, family, at](SessionController& controller) {
      return controller.handle_keyboard_event(released(family, family, at, at), "keyboard_channel");
    });
    // A failed ASSERT leaves only this helper: the test is marked as failed, but its body goes on.
    // This check also guards the dereference on the next line.
    ASSERT_TRUE(c->active());
    ASSERT_EQ(c->active()->capture_state, CaptureState::Live);
  }
};

// The loop treats a closed keyboard channel as an error, not as a quit: it returns kHookStopped at
// once, although a dictation is live.
TEST_F(LoopTest, TheEndOfTheKeyboardChannelEndsTheLoopEvenWhileRecording) {
  build();
  live_dictation();
  start_loop();
  keyboard->close();
  auto ended = run(loop.join());
  loop = {};
  // Two layers: the outer one says that the task could be joined, the inner one is the loop's own
  // result, which has to be an error here.
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().message(), kHookStopped);
  // The quit and update tests expect this same journal entry after a clean end, so its absence
  // tells the two ways out apart.
  EXPECT_FALSE(journal->contains("finish.stop_voice_finishes")) << "no shutdown runs";
}

TEST_F(LoopTest, MessagesArrivingOnSeveralChannelsAtOnceAreAllServed) {
  build();
  start_loop();
  // A message lost when two channels are ready together need not be lost in each pass, so the pair
  // is sent twenty times over.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto [idle_tx, idle_rx] = rt::oneshot<bool>();
    auto [stop_tx, stop_rx] = rt::oneshot<std::monostate>();
    // Both queued while the loop waits, before it runs again.
    onboarding_actions->send(onboarding::action::IdleQuery{std::make_shared<rt::OneshotSender<bool>>(std::move(idle_tx))});
    audio_controls->send(audio::microphone_test::StopTest{std::make_unique<rt::OneshotSender<std::monostate>>(std::move(stop_tx))});
    // The timeout turns a lost message into a failed assertion instead of a wait without end. The
    // first test of the result covers the timeout, the second a sender dropped without an answer,
    // and `**idle` is the answer itself.
    auto idle = run(rt::timeout(1s, idle_rx.recv()));
    auto stopped = run(rt::timeout(1s, stop_rx.recv()));
    ASSERT_TRUE(idle && *idle) << "the idle query was answered";
    EXPECT_TRUE(**idle);
    ASSERT_TRUE(stopped && *stopped) << "the microphone test stop was answered";
  }
}

TEST_F(LoopTest, AStaleQueuedPressKeepsOnlyTheFirstCurrentStop) {
  build();
  live_dictation(1);
  // Moves the dictation's start a second back, so the presses below, at most 250 ms old, come
  // after it.
  run(rt::advance(1s));
  // The same `now` builds the events and is passed to the controller, so the ages are exactly 250
  // ms and 249 ms, on either side of the limit.
  const auto now = rt::Clock::now();
  const auto old = to_keyboard(now - 250ms);
  const auto fresh = to_keyboard(now - 249ms);
  log::Capture capture;
  // Two complete presses of different families and an Enter, all begun at `started`; the two
  // decisions end at `now`, so the start is what makes them old.
  auto batch = [&](keyboard::Instant started) {
    return std::vector<keyboard::KeyboardEvent>{
        pressed(5, 5, started), keyboard::Resolved{decision(5, 5, started, to_keyboard(now))},
        pressed(6, 6, started), keyboard::Resolved{decision(6, 6, started, to_keyboard(now))},
        keyboard::EnterPressed{false, started}};
  };
  // At 250 ms the batch is stale. Both downs go, the decision of family 5 stays because a
  // dictation is live and needs its stop, the decision of family 6 goes as a second stop, and the
  // Enter stays: two of five events are left, in their order.
  auto kept = on([&](SessionController& controller) { return controller.drop_stale_queued_shortcuts(batch(old), now); });
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(std::get<keyboard::Resolved>(kept[0]).decision.family_id, 5u) << "the current stop is kept once";
  EXPECT_TRUE(std::holds_alternative<keyboard::EnterPressed>(kept[1]));
  auto dropped = capture.with_message("shortcut input dropped from a stale queue");
  // One entry, for family 6: the down of family 5 is removed without an entry of its own, since
  // its decision was kept.
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].field("keyboard_reason")->to_string(), "stale_shortcut_queue");
  EXPECT_EQ(dropped[0].field("family_id")->to_string(), "6");

  auto unchanged = on([&](SessionController& controller) { return controller.drop_stale_queued_shortcuts(batch(fresh), now); });
  EXPECT_EQ(unchanged.size(), 5u) << "249 ms: the batch is handled unchanged";

  std::vector<keyboard::KeyboardEvent> lone;
  // This decision is as old as the stale batch, but staleness is judged by a down in the same
  // batch, and there is none. Dropping it would lose the release of a press that was handled
  // earlier.
  lone.emplace_back(keyboard::Resolved{decision(7, 7, old, old)});
  EXPECT_EQ(on([&](SessionController& controller) { return controller.drop_stale_queued_shortcuts(lone, now); }).size(),
            1u)
      << "a release without its down in the batch is never stale";
}

TEST_F(LoopTest, AStalePressAndItsReleaseInOneBatchStartNothing) {
  build();
  start_loop();
  const auto started = kb_now();
  // 300 ms is past the 250 ms limit, so the press is already stale when it is queued.
  advance_loop(300ms);
  // Both are queued in one step of the runtime: they form one batch.
  on([&](SessionController&) {
    keyboard->send(pressed(3, 3, started));
    keyboard->send(keyboard::Resolved{decision(3, 3, started, kb_now())});
    return 0;
  });
  advance_loop(0s);
  EXPECT_FALSE(on([](SessionController& controller) { return controller.active().has_value(); }));
  // A session that was begun and then cancelled would also leave nothing active, but it would
  // leave this entry in the journal.
  EXPECT_TRUE(journal->with_prefix("bar.begin_session").empty());
}

TEST_F(LoopTest, AnUndecidedPressIsSettledThirtySecondsAfterItsPress) {
  build();
  start_loop();
  const auto at = kb_now();
  keyboard->send(pressed(1, 1, at));
  advance_loop(0s);
  ASSERT_TRUE(on([](SessionController& controller) { return controller.pending_press().has_value(); }));
  {
    std::lock_guard lock(keyboard->script->m);
    // The decision is only scripted, and no Resolved event is sent for it. The press therefore
    // stays pending until the controller settles it by itself at the deadline.
    keyboard->script->decisions.insert_or_assign(1, decision(1, 1, at, at));
  }
  release_seen(1, 1, at);
  // 29 s after the press, one second short of the limit, the press still has to be pending.
  advance_loop(29s);
  EXPECT_TRUE(on([](SessionController& controller) { return controller.pending_press().has_value(); }));
  // Queued on both channels just before the deadline: handled before the forced decision.
  const auto enters = keyboard->enter_signals();
  ui_keyboard->send(keyboard::EnterPressed{false, kb_now()});
  // 29 s and 1 s make exactly 30 s, so the queued Enter and the deadline fall into the same
  // advance; both effects are checked below.
  advance_loop(1s);
  EXPECT_EQ(keyboard->enter_signals(), enters + 1);
  EXPECT_FALSE(on([](SessionController& controller) { return controller.pending_press().has_value(); }));
  // The press was finalized under its own number, not just forgotten.
  EXPECT_EQ(on([](SessionController& controller) { return controller.last_finalized_press(); }), 1u);
}

TEST_F(LoopTest, TheStartupWatchdogShowsTheConnectingNoticeOncePerSpeechSession) {
  build();
  live_dictation();
  start_loop();
  // The notice is due at 12 s: nothing may show at 11 s, and the next advance reaches it.
  advance_loop(11s);
  EXPECT_TRUE(journal->with_prefix("bar.connection_status").empty());
  advance_loop(1s);
  const std::string shown = "bar.connection_status " + std::string(kConnectingNotice);
  auto count = [&] { return journal->with_prefix(shown).size(); };
  EXPECT_GE(count(), 1u);
  EXPECT_EQ(on([](SessionController& controller) { return controller.active()->speech_status; }), kSpeechRecovering);
  // Taken as the baseline, so the check below depends only on what is added after the watchdog
  // fired.
  const auto after_watchdog = count();
  advance_loop(3s);
  // Three seconds add exactly three entries, one per second. A watchdog firing again would add
  // more.
  EXPECT_EQ(count(), after_watchdog + 3) << "shown again every second, never fired twice";
}

TEST_F(LoopTest, TheRecordingLimitCountsDownAndFinishesWithDurationLimit) {
  // Set before build(), which makes the controller from this configuration.
  config.audio.max_session_seconds = 90;
  build();
  live_dictation();
  start_loop();
  // With a limit of 90 s, 61 s are left after 29 s, one more than the countdown's first value.
  advance_loop(29s);
  EXPECT_TRUE(journal->with_prefix("bar.recording_limit").empty());
  advance_loop(61s);
  std::vector<std::string> expected;
  // Sixty entries, from 60 down to 1; zero is not announced, because the recording finishes at
  // that point. Comparing the whole list also catches a skipped, repeated or misplaced second.
  for (int s = 60; s >= 1; --s) expected.push_back("bar.recording_limit " + std::to_string(s));
  EXPECT_EQ(journal->with_prefix("bar.recording_limit"), expected);
  EXPECT_TRUE(journal->contains("finish.finish duration_limit false"));
}

TEST_F(LoopTest, AVanishedMicrophoneCancelsOnTheSecondCheckButAnUnreadableListNeverCounts) {
  build();
  live_dictation();
  // A second microphone keeps the device list from being empty once mic-1 is removed, so the miss
  // comes from a readable list that lacks the recording's device.
  host->add_device(platform::sim::SimDeviceSpec{"mic-2", "Other Mic", {1, 16000, platform::audio::SampleFormat::I16}});
  start_loop();
  // Three checks with an unreadable list leave the count at 0. If a failed read counted as a miss,
  // the recording would be cancelled here.
  host->fail_enumeration(true);
  advance_loop(3s);
  EXPECT_EQ(on([](SessionController& controller) { return controller.microphone_misses(); }), 0);
  host->fail_enumeration(false);
  host->remove_device("mic-1");
  // The first check without the device only counts: one miss, and the recording is still active.
  // The second, a second later, cancels it.
  advance_loop(1s);
  EXPECT_EQ(on([](SessionController& controller) { return controller.microphone_misses(); }), 1);
  EXPECT_TRUE(on([](SessionController& controller) { return controller.active().has_value(); }));
  advance_loop(1s);
  EXPECT_FALSE(on([](SessionController& controller) { return controller.active().has_value(); }));
  EXPECT_TRUE(journal->contains("bar.card 2 microphone_disconnected"));
  EXPECT_EQ(metrics->label_value("cancel_reason"), "microphone_disconnected");
}

TEST_F(LoopTest, RevokedPermissionCancelsTheRecordingAndTellsThePages) {
  shell::HeadlessShell shell({}, {});
  app = shell.app();
  build();
  live_dictation();
  start_loop();
  authorizer->set_status(2);
  // While a recording is active the permission is checked every 250 ms, so a single interval is
  // enough.
  advance_loop(250ms);
  EXPECT_FALSE(on([](SessionController& controller) { return controller.active().has_value(); }));
  EXPECT_EQ(metrics->label_value("cancel_reason"), "microphone_permission_revoked");
  EXPECT_TRUE(journal->contains("bar.card 0 microphone_permission"));
  std::optional<nlohmann::json> payload;
  // Keeps the last matching event; with none, the assertion below fails before the payload is
  // dereferenced.
  for (auto& e : shell.events())
    if (e.event == kPermissionChangedEvent) payload = e.payload;
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, (nlohmann::json{{"status", "denied"}, {"retry_required", false}}));
}

// The controller binds the keyboard's diagnostics to the signed-in account as its loop starts,
// before any housekeeping pass is due.
TEST_F(LoopTest, TheKeyboardDiagnosticsCarryTheSignedInAccountOnceTheLoopRuns) {
  build();
  const auto identity = session->statistics_cached_identity();
  ASSERT_TRUE(identity);
  start_loop();
  advance_loop(0s);
  std::lock_guard lock(keyboard->script->m);
  EXPECT_EQ(keyboard->script->account, std::optional<std::string>(identity->identity));
}

// Only the capture state separates this test from the next one: a live dictation outlasts the
// sign-out, while a warm-up is cancelled by it.
TEST_F(LoopTest, SigningOutLetsALiveDictationFinish) {
  build();
  live_dictation();
  start_loop();
  ASSERT_TRUE(run(session->clear_local_session()));
  advance_loop(250ms);
  EXPECT_TRUE(on([](SessionController& controller) { return controller.active().has_value(); }));
}

TEST_F(LoopTest, SigningOutCancelsAWarmUp) {
  build();
  warm_up();
  start_loop();
  ASSERT_TRUE(run(session->clear_local_session()));
  advance_loop(250ms);
  EXPECT_FALSE(on([](SessionController& controller) { return controller.active().has_value(); }));
  EXPECT_EQ(metrics->label_value("cancel_reason"), "signed_out");
}

TEST_F(LoopTest, WhileTheSaveHandshakeRunsOnlyAudioControlsAreServed) {
  shell::HeadlessShell shell({}, {});
  app = shell.app();
  build();
  auto [release_tx, release_rx] = rt::channel<std::monostate>();
  // The handshake waits on this channel, which keeps the loop inside the quit until the test sends
  // the release.
  termination->hold.emplace(std::move(release_rx));
  start_loop();
  tray_actions->send(tray::action::Quit{"q-1"});
  advance_loop(0s);
  ASSERT_TRUE(journal->contains("quit.prepare q-1"));
  // A keyboard event waits; a microphone-test stop is answered.
  const auto enters = keyboard->enter_signals();
  keyboard->send(keyboard::EnterPressed{false, kb_now()});
  auto [reply_tx, reply_rx] = rt::oneshot<std::monostate>();
  audio_controls->send(audio::microphone_test::StopTest{
      std::make_unique<rt::OneshotSender<std::monostate>>(std::move(reply_tx))});
  advance_loop(0s);
  EXPECT_TRUE(run(reply_rx.recv()).has_value());
  // The Enter is still in its queue, neither handled nor lost: the count rises by one as soon as
  // the quit is cancelled.
  EXPECT_EQ(keyboard->enter_signals(), enters);
  // The save fails: the quit is cancelled and the loop goes on.
  termination->fail_handshake = true;
  // Sent after fail_handshake is set, so the handshake finds the failure when it resumes.
  release_tx.send(std::monostate{});
  advance_loop(0s);
  EXPECT_TRUE(journal->contains("quit.cancel q-1"));
  EXPECT_EQ(keyboard->enter_signals(), enters + 1);
  EXPECT_FALSE(loop.is_finished());
  // Ctrl-C asks for the normal quit, which an approved handshake completes.
  interrupts->send(std::monostate{});
  advance_loop(0s);
  EXPECT_TRUE(journal->contains("quit.request"));
  // Without this reset the second handshake would meet the hold again.
  termination->hold.reset();
  termination->fail_handshake = false;
  tray_actions->send(tray::action::Quit{"q-2"});
  auto ended = run(loop.join());
  loop = {};
  // Both layers have to hold: a completed quit ends the loop without an error, unlike a closed
  // keyboard channel.
  ASSERT_TRUE(ended && *ended);
  EXPECT_TRUE(journal->contains("finish.stop_voice_finishes"));
}

// The updater's shutdown request takes the normal quit path, whose handshake decides; the loop goes on.
TEST_F(LoopTest, AShutdownRequestAsksForTheNormalQuit) {
  shell::HeadlessShell shell({}, {});
  app = shell.app();
  build();
  start_loop();
  tray_actions->send(tray::action::ShutdownRequest{});
  advance_loop(0s);
  EXPECT_TRUE(journal->contains("quit.request"));
  EXPECT_FALSE(loop.is_finished());
}

TEST_F(LoopTest, ACompletedPermissionRequestTellsThePagesWhetherTheUserWasAsked) {
  shell::HeadlessShell shell({}, {});
  app = shell.app();
  build();
  auto permission_events = [&] {
    std::vector<nlohmann::json> out;
    for (auto& e : shell.events())
      if (e.event == kPermissionChangedEvent) out.push_back(e.payload);
    return out;
  };
  // Through the loop: the user is asked and grants access.
  authorizer->set_status(0);
  // With Never the system's answer stays open until complete_pending() gives it, so the entry
  // below is refused while the question is pending.
  authorizer->answer_with(platform::sim::SimMicrophoneAuthorizer::Answer::Never);
  EXPECT_FALSE(on([](SessionController& controller) { return controller.authorize_recording_entry(rt::Clock::now()); }));
  // Lets the permission request start, so that there is a pending one to complete on the next
  // line.
  run(rt::advance(0s));
  authorizer->complete_pending(3);
  start_loop();
  // Waits in real time, at most 50 times 10 ms, and advances by zero so the loop can take in the
  // completion without a timer coming due.
  for (int i = 0; i < 50 && permission_events().empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    run(rt::advance(0s));
  }
  ASSERT_EQ(permission_events(),
            (std::vector<nlohmann::json>{{{"status", "authorized"}, {"retry_required", true}, {"prompted", true}}}));
  EXPECT_TRUE(journal->contains("bar.invalidate_notice global:microphone-permission"));

  struct Case {
    const char* name;
    std::optional<bool> prompted;  // none: the request failed
    bool current_account;
    // None means that no event may reach the pages, and then no card may show either. With an
    // event, a null `card` leaves the cards unchecked.
    std::optional<nlohmann::json> emitted;
    const char* card;
  };
  const std::vector<Case> cases{
      {"already granted", false, true,
       nlohmann::json{{"status", "authorized"}, {"retry_required", true}, {"prompted", false}}, nullptr},
      {"request failed", std::nullopt, true,
       nlohmann::json{{"status", "authorized"}, {"retry_required", false}, {"prompted", false}},
       "bar.card 2 microphone_unavailable"},
      {"account changed meanwhile", true, false, std::nullopt, nullptr},
  };
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.name);
    // The shell's events add up over the cases, so each case compares with the count before it;
    // the journal is cleared instead.
    const auto before = permission_events().size();
    journal->clear();
    // A revision that differs from the manager's stands for a request made under another account,
    // whose result must not reach the present one.
    const std::uint64_t revision = manager->account_revision() + (c_.current_account ? 0 : 2);
    on([&](SessionController& controller) {
      // Hands the completion straight to the controller, so a failed request and a changed account
      // can be tried without a system prompt.
      controller.finish_microphone_permission(
          MicrophonePermissionCompletion{c_.prompted ? Result<bool>(*c_.prompted) : Result<bool>(fail("no system response")),
                                         revision, rt::Clock::now()});
      return 0;
    });
    // Holds for every case, the changed account included: a flag left set would say that a request
    // is still running.
    EXPECT_FALSE(c->permission_request_in_flight());
    const auto events = permission_events();
    if (!c_.emitted) {
      EXPECT_EQ(events.size(), before);
      EXPECT_TRUE(journal->with_prefix("bar.card").empty());
      continue;
    }
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back(), *c_.emitted);
    if (c_.card) {
      EXPECT_TRUE(journal->contains(c_.card)) << c_.card;
    }
  }
}

// With nothing in flight the housekeeping (here, presenting an engaged forced update) runs once a
// second; a microphone test started through the loop brings back its 250 ms checks.
TEST_F(LoopTest, IdleHousekeepingRunsOnceASecondAndWorkInFlightQuickensIt) {
  namespace mt = audio::microphone_test;
  shell::HeadlessShell shell({}, {});
  app = shell.app();
  build();
  start_loop();
  forced_update = true;
  // Three seconds give three presentations: with 250 ms checks there would be about twelve.
  advance_loop(3s);
  EXPECT_EQ(forced_update_presented.load(), 3);

  // Cleared before the microphone test starts, since a forced update ends a running test.
  forced_update = false;
  auto [tx, rx] = rt::oneshot<std::optional<locale::LocalizedMessage>>();
  audio_controls->send(mt::StartTest{manager->account_revision(),
                                     std::make_unique<rt::OneshotSender<std::optional<locale::LocalizedMessage>>>(std::move(tx)),
                                     std::make_shared<mt::MicrophoneTestState>()});
  auto answer = run(rx.recv());
  ASSERT_TRUE(answer && !*answer) << "the microphone test started";
  ASSERT_TRUE(on([](SessionController& controller) { return controller.microphone_test_running(); }));
  forced_update = true;
  // The last idle pass was at 3 s and the next would be at 4 s, so a stop by 3.25 s shows that the
  // shorter interval is in force.
  advance_loop(250ms);
  EXPECT_FALSE(on([](SessionController& controller) { return controller.microphone_test_running(); }))
      << "a forced update ends the microphone test at the next 250 ms check";
}

TEST_F(LoopTest, AnUpdateInstalledWhileIdleEndsTheLoopThroughTheShutdown) {
  updates = std::make_shared<parlino::test::FakeUpdates>(journal);
  build();
  start_loop();
  // The first pass asks the updater, which has nothing to install yet, so the loop has to go on.
  advance_loop(1s);
  EXPECT_TRUE(journal->contains("updates.apply_when_idle"));
  EXPECT_FALSE(loop.is_finished());
  updates->install = true;
  advance_loop(1s);
  auto ended = run(loop.join());
  loop = {};
  ASSERT_TRUE(ended && *ended) << "an installing update ends the loop without an error";
  EXPECT_TRUE(journal->contains("finish.stop_voice_finishes"));
}

// The loop binds the controller's state to its own task; a test drives it from its own task.
TEST_F(LoopTest, TheLoopsTaskOwnsTheControllersState) {
  build();
  // The controller is a parameter, not a capture: a coroutine keeps its parameters in its own
  // frame, while captures live in the lambda object.
  auto valid_here = [](SessionController* controller) -> rt::Task<bool> {
    co_return SessionControllerTestApi(*controller).sequence().called_on_valid_sequence();
  };
  EXPECT_TRUE(run(valid_here(c))) << "no owner before the loop runs";
  start_loop();
  EXPECT_FALSE(run(valid_here(c))) << "another task";
  // on() runs its callback as the owner of the state, which is why the tests can read the
  // controller while the loop runs.
  EXPECT_TRUE(on([](SessionController& controller) {
    return SessionControllerTestApi(controller).sequence().called_on_valid_sequence();
  }));
  EXPECT_FALSE(run(valid_here(c))) << "the loop owns it again";
#ifdef NDEBUG
  GTEST_SKIP() << "the mutators check their sequence in debug builds only";
#else
  // This style starts the test program afresh for the death test instead of only forking it, which
  // matters because the runtime has threads of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A plain thread is on no task of the runtime, so it cannot be the owner, and the mutator's
  // check has to end the child process with this message.
  EXPECT_DEATH(std::thread([this] { c->note_success(); }).join(), "called off its owner's sequence");
#endif
}

}  // namespace
}  // namespace parlino::session
