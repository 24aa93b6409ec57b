// Shortcut routing, recording starts, tap and hold, cancel and undo.
#include "session/controller_fixture.h"

#include "core/uuid.h"
#include "history/settings.h"

namespace parlino::session {
namespace {

using namespace std::chrono_literals;

using test_support::ControllerTest;

// Drives a session controller with keyboard events and checks which recording results, how a
// release, a second press or an Escape ends it, and what gets stored. Each test calls build()
// before it sends its first event, then sends presses, releases and clicks through handle().
// Outcomes are read from the controller's active() recording and from the fixture's shared
// records: the journal, the metrics, captured log messages and the speech double. Test code that
// changes the controller directly runs inside on(), while run(rt::advance(...)) moves the clock
// or, with zero, lets pending work proceed.
class RecordingTest : public ControllerTest {
 protected:
  // Drains the recording's speech queue under the double's lock and adds up the PCM sample counts.
  // The read is destructive: a second call for the same id counts only audio that arrived since,
  // and events that are not PCM are dropped. An unknown id also gives 0, so a zero alone does not
  // tell a missing recording from a silent one.
  std::size_t samples_sent_to_speech(const std::string& id) {
    std::lock_guard lock(asr->m);
    auto it = asr->audio.find(id);
    if (it == asr->audio.end()) return 0;
    std::size_t n = 0;
    while (auto e = it->second->try_recv())
      if (auto* pcm = std::get_if<audio::Pcm>(&*e)) n += pcm->samples.size();
    return n;
  }
};

// Both hold lengths run through one controller, so the second pass also shows that a recording can
// start after the first was stopped.
TEST_F(RecordingTest, AQuickTapAndALongHoldBothBecomeHandsFreeWithEverySampleSinceThePress) {
  build();
  for (auto held : {0s, 5s}) {
    SCOPED_TRACE(held.count());
    // The starts use families 1 and 20 and the stops add 10, giving 11 and 30. No number repeats
    // across the two passes, so a stop cannot be taken for a release or an extension of an earlier
    // press.
    const std::uint64_t family = held == 0s ? 1 : 20;
    const auto at = kb_now();
    // The journal keeps growing over both passes. Remembering its length here lets views_since()
    // copy only the entries added by this pass, which holds as long as nothing clears the journal
    // in between.
    const auto views_before = journal->with_prefix("bar.show_").size();
    const auto views_since = [&] {
      const auto all = journal->with_prefix("bar.show_");
      return std::vector<std::string>(all.begin() + std::ptrdiff_t(views_before), all.end());
    };
    handle(pressed(family, family, at));
    ASSERT_TRUE(c->active());
    EXPECT_EQ(c->active()->capture_state, CaptureState::Buffered);
    // While the keys are held the capsule shows the recording with its levels, not the starting pill.
    EXPECT_EQ(views_since(), (std::vector<std::string>{"bar.show_starting", "bar.show_recording_view false"}));
    // These 1600 samples arrive while the capture is still Buffered, before anything has decided
    // that the press is a recording. Together with the 800 fed below they make the 2400 expected
    // at the speech side, so losing the buffer at the switch to Live would leave the count short.
    feed(1600);
    if (held > 0s) run(rt::advance(held));
    feed(800);
    settle(family, at);
    handle(released(family, family, at, kb_now()));
    ASSERT_TRUE(c->active());
    EXPECT_TRUE(c->active()->hands_free);
    EXPECT_EQ(std::ranges::count(views_since(), std::string("bar.show_recording_view true")), 1)
        << "the release turns the recording hands-free";
    EXPECT_EQ(c->active()->capture_state, CaptureState::Live);
    // The id is copied because the stop below empties active().
    const std::string id = c->active()->recording_id;
    EXPECT_EQ(samples_sent_to_speech(id), 2400u);
    // The next press at least 300 ms after the capture started stops it.
    run(rt::advance(300ms));
    const auto stop_at = kb_now();
    handle(keyboard::Resolved{decision(family + 10, family + 10, stop_at, stop_at)});
    EXPECT_FALSE(c->active());
  }
  // One finish for each hold length, counted over the whole journal.
  EXPECT_EQ(journal->with_prefix("finish.finish resolved_shortcut_down").size(), 2u);
}

// Checks both sides of the limit with the same steps: 299 ms after the capture started is refused
// and exactly 300 ms is accepted, so the comparison is inclusive.
TEST_F(RecordingTest, TheStopGuardAndTheQuickDockStopNeedThreeHundredMilliseconds) {
  build();
  for (auto elapsed : {299ms, 300ms}) {
    SCOPED_TRACE(elapsed.count());
    tap(elapsed == 299ms ? 1 : 2);
    ASSERT_TRUE(c->active());
    const auto start = c->active()->capture_started_at;
    const std::uint64_t stop_family = elapsed == 299ms ? 21 : 22;
    // The times are computed from capture_started_at and no clock is advanced here, so the answer
    // depends on the time the report carries and not on when the test happens to run. The stop
    // families 21 and 22 differ from the tapped families 1 and 2.
    ShortcutPressReport report{.continues_press = 0,
                               .webview_window = std::nullopt,
                               .observed_at = start + elapsed,
                               .pressed_at = start + elapsed,
                               .hotkey = test_support::keys("AltRight"),
                               .family_id = stop_family,
                               .press_id = stop_family,
                               .resolved = true,
                               .family = platform::hotkey::ShortcutKind::Voice};
    EXPECT_EQ(c->is_current_voice_stop(report), elapsed == 300ms);
    log::Capture capture;
    // The same instant now goes through the real click route, so the query above and the event
    // handling have to agree on the boundary.
    handle(keyboard::QuickDockClick{0, to_keyboard(start + elapsed)});
    auto records = capture.with_message("shortcut input reached the session controller");
    // One click writes two records under this message; the second one carries the reason that
    // tells a stop from a refused click.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].field("keyboard_reason")->to_string(), elapsed == 300ms ? "stop_recording" : "already_recording");
    // After the 299 ms click the recording is still running and must be cancelled, or the next
    // pass would tap into it. After the 300 ms click it is already gone and this is skipped.
    if (c->active()) on([](SessionController& controller) {
      controller.cancel_active_session("user_cancel");
      return 0;
    });
  }
  // Only the 300 ms pass may finish a recording, so the total over both passes is one.
  EXPECT_EQ(journal->with_prefix("finish.finish quick_dock").size(), 1u);
}

TEST_F(RecordingTest, ASecondTapBelowThreeHundredMillisecondsIsABounce) {
  build();
  tap(1);
  const auto start = c->active()->capture_started_at;
  log::Capture capture;
  // The press carries a new family and falls at most 299 ms after the capture start, so it is a
  // separate tap that comes too early to stop, not a repeat of press 1.
  handle(keyboard::Resolved{decision(5, 5, to_keyboard(start), to_keyboard(start + 299ms))});
  EXPECT_EQ(capture.with_message("second tap ignored as a bounce").size(), 1u);
  EXPECT_TRUE(c->active());
}

// Compares the complete list of names, so adding, dropping, renaming or reordering a field of this
// log record fails here.
TEST_F(RecordingTest, TheInputRecordCarriesItsTenFieldsInOrder) {
  build();
  log::Capture capture;
  handle(keyboard::QuickDockClick{0, kb_now()});
  auto records = capture.with_message("shortcut input reached the session controller");
  ASSERT_FALSE(records.empty());
  std::vector<std::string> names;
  for (auto& f : records[0].fields) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"operation", "keyboard_context_id", "keyboard_event_id", "keyboard_source",
                                             "keyboard_event", "keyboard_outcome", "keyboard_reason", "task_id",
                                             "active", "elapsed_ms"}));
  EXPECT_EQ(records[0].field("keyboard_source")->to_string(), "quick_dock");
}

// A press is identified by its family and its own id. A later press in the same family can replace
// the pending one with a longer chord, and from then on a release has to name the matching press.
TEST_F(RecordingTest, ExtendedPressesAndReleasesOfOtherPressesAreTold) {
  build();
  const auto at = kb_now();
  {
    // The decision scripted for family 1 already names press 2 and the longer chord. The script is
    // shared with the keyboard double, hence the lock.
    std::lock_guard lock(keyboard->script->m);
    keyboard->script->decisions.insert_or_assign(
        1, decision(1, 2, at, at, platform::hotkey::ShortcutKind::Voice, "AltRight+Space"));
  }
  handle(pressed(1, 1, at));
  // The same press id, or the same number of keys, does not extend it.
  handle(pressed(1, 1, at, platform::hotkey::ShortcutKind::Voice, "AltRight+Space"));
  EXPECT_EQ(c->active()->hotkey_display, test_support::keys("AltRight").display());
  // Press 2 has a new id and two keys instead of one, so both conditions for an extension hold:
  // the displayed shortcut changes and the pending press becomes number 2.
  handle(pressed(1, 2, at, platform::hotkey::ShortcutKind::Voice, "AltRight+Space"));
  EXPECT_EQ(c->active()->hotkey_display, test_support::keys("AltRight+Space").display());
  EXPECT_EQ(c->pending_press()->press_id, 2u);
  // A release of another press of the same family leaves the recording running.
  log::Capture capture;
  // Family 1 matches but press 9 was never sent, so the release is answered with entry_mismatch
  // and changes nothing.
  handle(released(1, 9, at, kb_now()));
  auto records = capture.with_message("shortcut input reached the session controller");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().field("keyboard_reason")->to_string(), "entry_mismatch");
  EXPECT_TRUE(c->active());
}

TEST_F(RecordingTest, AWarmPermitNamesTheRecordingAndAColdStartAFreshUuid) {
  build();
  tap(1);
  const std::string cold = c->active()->recording_id;
  auto parsed = Uuid::parse(cold);
  ASSERT_TRUE(parsed);
  // In the text form of a UUID the groups have 8, 4, 4, 4 and 12 digits. The third group therefore
  // starts at index 8 + 1 + 4 + 1 = 14, and its first digit is the version.
  EXPECT_EQ(cold[14], '4') << "version 4";
  // The cold recording has to end first, otherwise the second tap would not start a new one.
  on([](SessionController& controller) {
    controller.cancel_active_session("user_cancel");
    return 0;
  });
  leases->start_prewarm();
  run(rt::advance(0s));
  // Exactly one POST so far means that it belongs to the prewarm and that the cold start sent none
  // before it.
  ASSERT_EQ(requests_of("POST").size(), 1u);
  // The id comes from the body of the request, so it is the one chosen on this side; the next
  // recording must take it over instead of making its own.
  const std::string warm_task = nlohmann::json::parse(requests_of("POST")[0].body).at("task_id");
  tap(2);
  ASSERT_TRUE(c->active());
  EXPECT_EQ(c->active()->recording_id, warm_task);
}

// Asks for a translation whose selection names no language, once from the shortcut and once as a
// retry from the voice bar.
TEST_F(RecordingTest, ATranslationWithoutALanguageShowsItsCardAndLogsUnlessRetried) {
  build();
  for (std::string_view reason : {"translation_shortcut", "voice_bar_retry"}) {
    log::Capture capture;
    StartRequest request{.entry = rt::Clock::now(),
                         .destination = Dictation{},
                         .target = std::nullopt,
                         .reason = reason,
                         .selection = std::pair{OutputSelection{OutputMode::CleanupTranslate, std::nullopt, std::nullopt}, true},
                         .practice_target = std::nullopt,
                         .press = std::nullopt};
    auto started = start(request);
    // A true result does not mean that audio is being recorded: the request was dealt with by
    // showing the card, which is why active() is checked separately.
    EXPECT_TRUE(started) << reason;
    EXPECT_FALSE(c->active());
    EXPECT_EQ(capture.with_message("recording entry requires a translation language").size(),
              reason == "voice_bar_retry" ? 0u : 1u);
  }
  // The card appears in both passes, two in total, although only the shortcut pass writes the log
  // line.
  EXPECT_EQ(journal->with_prefix("bar.card 5 translation_language_required").size(), 2u);
}

// The fixture is left without a target here. Missing context must not block the dictation: it
// still starts and gets its spool row, with the target marked Unavailable and the application
// counted as unknown.
TEST_F(RecordingTest, ATargetCaptureFailureRecordsWithoutATarget) {
  build();
  log::Capture capture;
  handle(keyboard::VoiceDown{kb_now()});
  ASSERT_TRUE(c->active());
  EXPECT_EQ(c->active()->target_state, TargetState::Unavailable);
  EXPECT_EQ(metrics->label_value("target_app"), "unknown");
  auto gate = capture.with_message("cleanup context capture decision");
  ASSERT_EQ(gate.size(), 1u);
  EXPECT_EQ(gate[0].field("target_available")->to_string(), "false");
  EXPECT_TRUE(journal->contains("db.spool " + c->active()->recording_id + " Parlino"));
}

// What names the captured target's application is kept with the recording's row at its start.
TEST_F(RecordingTest, TheStartKeepsWhatNamesTheTargetsApplication) {
  // The executable is only the Python interpreter, which many applications could share. The script
  // and the window names are what tell this one apart.
  context::TargetContext target{"/usr/bin/python3.11", "AXTextField", 77, 5, 4242, true};
  target.script = "/home/me/editor.py";
  // Instance and class name differ only in the case of the first letter, so storing one in the
  // other's place would fail the comparison below.
  target.window_class = {.instance = "editor.py", .name = "Editor.py", .application_id = "org.example.Editor"};
  {
    // Set before the press, since the identity is kept when the recording starts.
    std::lock_guard lock(targets->m);
    targets->target = target;
  }
  build();
  handle(keyboard::VoiceDown{kb_now()});
  ASSERT_TRUE(c->active());
  EXPECT_EQ(durability->application(c->active()->recording_id),
            (platform::ApplicationIdentity{.executable = "/usr/bin/python3.11",
                                           .script = "/home/me/editor.py",
                                           .window_class = "Editor.py",
                                           .window_instance = "editor.py",
                                           .application_id = "org.example.Editor"}));
}

TEST_F(RecordingTest, TheStartGateGivesACleaningDictationItsCaptureAndACancelEndsIt) {
  {
    std::lock_guard lock(targets->m);
    targets->target = context::TargetContext{"/usr/bin/editor", "AXTextField", 77, 5, 4242, true};
  }
  // The policy is remembered under the current account revision and before the press, so the start
  // gate finds both a policy and a target.
  leases->remember_cleanup_context_policy(revision, context::cleanup::CleanupContextPolicy{1, 4096}, "capabilities",
                                          std::nullopt);
  build();
  log::Capture capture;
  handle(keyboard::VoiceDown{kb_now()});
  ASSERT_TRUE(c->active());
  const auto id = c->active()->recording_id;
  auto gate = capture.with_message("cleanup context capture decision");
  ASSERT_EQ(gate.size(), 1u);
  ASSERT_EQ(gate[0].field("outcome")->to_string(), "started");
  ASSERT_TRUE(c->active()->cleanup_capture);
  // The handle is copied out because active() is empty after the cancel, while the copy can still
  // report how the capture ended.
  const auto handle_of_recording = *c->active()->cleanup_capture;
  {
    std::lock_guard lock(asr->m);
    ASSERT_TRUE(asr->cleanup_captures.at(id));
    // Comparing inner() shows that the speech task received this very capture and not a second one
    // for the same recording.
    EXPECT_EQ(asr->cleanup_captures.at(id)->inner(), handle_of_recording.inner());
  }
  on([](SessionController& controller) {
    controller.cancel_active_session("user_cancel");
    return 0;
  });
  // The capture's worker thread may conclude on its own (the sim target does not re-prove) before
  // the cancel reaches it; either way the cancelled recording keeps no frozen context.
  const auto status = handle_of_recording.stats().status;
  EXPECT_TRUE(status == "cancelled" || status == "target_changed") << status;
  EXPECT_EQ(handle_of_recording.frozen(), std::nullopt);
}

// A pressed shortcut holds its capture pending until the tap decides the recording; a spoken
// question, or a dictation that keeps its raw text, never reads the target's surrounding text.
struct TappedCapture {
  // Becomes the suffix of the generated test name, so it must be unique and made only of letters
  // and digits.
  const char* name;
  platform::hotkey::ShortcutKind kind;
  // Switches the stored cleanup mode to Raw before the controller is built; the selection is then
  // expected to be Raw as well.
  bool raw_dictation;
};

class TappedCaptureTest : public RecordingTest, public testing::WithParamInterface<TappedCapture> {};

// Follows one capture from press to release. It is created as pending while the keys are down;
// once the tap settles what is recorded, the recording lets go of it and its status turns to
// cancelled.
TEST_P(TappedCaptureTest, ATappedQuestionDropsItsPendingCaptureUnstarted) {
  const TappedCapture& k = GetParam();
  {
    std::lock_guard lock(targets->m);
    targets->target = context::TargetContext{"/usr/bin/editor", "AXTextField", 77, 5, 4242, true};
  }
  if (k.raw_dictation) durability->cleanup_mode = productivity::CleanupMode::Raw;
  leases->remember_cleanup_context_policy(revision, context::cleanup::CleanupContextPolicy{1, 4096}, "capabilities",
                                          std::nullopt);
  build();
  const auto at = kb_now();
  handle(pressed(1, 1, at, k.kind));
  ASSERT_TRUE(c->active());
  ASSERT_TRUE(c->active()->cleanup_capture);
  // Copied before the release, which clears the recording's own handle; only this copy can show
  // the final status.
  const auto pending = *c->active()->cleanup_capture;
  EXPECT_EQ(pending.stats().status, "pending");
  {
    // The release below is judged against this script, so the decision and the release record must
    // both be in place, with the same kind, before the event is sent.
    std::lock_guard lock(keyboard->script->m);
    const auto decided = decision(1, 1, at, at, k.kind);
    keyboard->script->decisions.insert_or_assign(1, decided);
    keyboard->script->releases.insert_or_assign(1, decided);
  }
  handle(released(1, 1, at, kb_now(), k.kind));
  ASSERT_TRUE(c->active());
  EXPECT_EQ(c->active()->is_assistant(), k.kind == platform::hotkey::ShortcutKind::Assistant);
  if (k.raw_dictation) { EXPECT_EQ(c->active()->selection.mode, OutputMode::Raw); }
  const auto id = c->active()->recording_id;
  EXPECT_FALSE(c->active()->cleanup_capture);
  EXPECT_EQ(pending.stats().status, "cancelled");
  std::lock_guard lock(asr->m);
  // The entry must exist and be empty. Checking only for a missing capture would also pass if the
  // speech task had never started.
  ASSERT_TRUE(asr->cleanup_captures.contains(id));
  EXPECT_FALSE(asr->cleanup_captures.at(id));
}

INSTANTIATE_TEST_SUITE_P(Recordings, TappedCaptureTest,
                         testing::Values(TappedCapture{"SpokenQuestion", platform::hotkey::ShortcutKind::Assistant,
                                                       false},
                                         TappedCapture{"RawDictation", platform::hotkey::ShortcutKind::Voice, true}),
                         [](const testing::TestParamInfo<TappedCapture>& info) { return info.param.name; });

// The retention setting is written to the store before the controller is built. The chosen output
// selection is still saved for the recording, but no spool row may appear.
TEST_F(RecordingTest, WithHistoryDisabledNoSpoolIsMadeButTheSelectionIsSaved) {
  {
    auto connection = store->connect().value();
    ASSERT_TRUE(history::set_setting(connection, history::kHistoryRetentionKey, "0"));
  }
  build();
  handle(keyboard::VoiceDown{kb_now()});
  ASSERT_TRUE(c->active());
  const auto id = c->active()->recording_id;
  EXPECT_TRUE(journal->contains("db.selection " + id + " voice"));
  EXPECT_TRUE(journal->with_prefix("db.spool").empty());
}

TEST_F(RecordingTest, AFailedStartLeavesNoDeviceOpen) {
  build();
  // No engine prepared and the device cannot open.
  on([](SessionController& controller) {
    // Dropping the prepared audio engine forces the next start to open the device itself, and
    // removing the device then makes that fail.
    SessionControllerTestApi(controller).audio().reset();
    return 0;
  });
  host->remove_device("mic-1");
  handle(keyboard::VoiceDown{kb_now()});
  EXPECT_FALSE(c->active());
  run(rt::advance(0s));
  // A stream that was opened on the way must be closed or at least not playing; having no streams
  // at all passes too.
  for (auto& stream : host->streams()) EXPECT_TRUE(stream->closed() || !stream->playing());
  // The busy flag has to be down again after the failure, since a flag left up would claim a
  // recording that does not exist.
  EXPECT_FALSE(keyboard->script->capture_busy);
}

// The same conflict event has two outcomes, depending on whether the keys are already up: a
// released press counts as a tap and goes Live, a held one is cancelled.
TEST_F(RecordingTest, AChordConflictAfterTheReleaseConfirmsTheWarmUpAsItsTap) {
  build();
  const auto at = kb_now();
  handle(pressed(1, 1, at));
  release_seen(1, 1, at);
  handle(keyboard::ChordConflict{kb_now()});
  ASSERT_TRUE(c->active());
  EXPECT_TRUE(c->active()->hands_free);
  EXPECT_EQ(c->active()->capture_state, CaptureState::Live);

  // With a key still down the conflict cancels the warm-up as a chord.
  on([](SessionController& controller) {
    controller.cancel_active_session("user_cancel");
    return 0;
  });
  const auto second = kb_now();
  handle(pressed(2, 2, second));
  {
    std::lock_guard lock(keyboard->script->m);
    // Marks the keys as held for the second press, the one difference in state that turns the
    // conflict into a shortcut_chord cancel.
    keyboard->script->keys_held = true;
  }
  handle(keyboard::ChordConflict{kb_now()});
  EXPECT_FALSE(c->active());
  EXPECT_EQ(metrics->label_value("cancel_reason"), "shortcut_chord");
}

// ---- cancel and undo ----

TEST_F(RecordingTest, EscapeOpensTheUndoWindowAndASecondEscapeDiscardsTheRecording) {
  build();
  tap(1);
  handle(keyboard::EscapePressed{kb_now()});
  EXPECT_TRUE(c->cancel_undo_open());
  EXPECT_TRUE(c->active()) << "the paused recording stays until the window closes";
  EXPECT_FALSE(keyboard->script->capture_busy) << "the shortcut may start a new recording";
  handle(keyboard::EscapePressed{kb_now()});
  EXPECT_FALSE(c->cancel_undo_open());
  EXPECT_FALSE(c->active());
  // Discarding by a second Escape is counted under the same reason as a window that closes by
  // itself.
  EXPECT_EQ(metrics->label_value("cancel_reason"), "undo_expired");
}

// The double's call list is compared in full both times. The second Escape must add nothing,
// because it is used up by the running recording.
TEST_F(RecordingTest, EscapeWithNothingRecordingClosesTheAssistantsAnswer) {
  build();
  handle(keyboard::EscapePressed{kb_now()});
  EXPECT_EQ(assistant->calls(), std::vector<std::string>{"close_on_escape"});
  tap(1);
  handle(keyboard::EscapePressed{kb_now()});
  EXPECT_TRUE(c->cancel_undo_open());
  EXPECT_EQ(assistant->calls(), std::vector<std::string>{"close_on_escape"}) << "an Escape that cancels a recording";
}

TEST_F(RecordingTest, ANewPressSupersedesTheUndoWindow) {
  build();
  tap(1);
  handle(keyboard::EscapePressed{kb_now()});
  // Taken before the next tap, after which active() holds the new recording and the paused id
  // could no longer be read.
  const std::string paused = c->active()->recording_id;
  tap(2);
  ASSERT_TRUE(c->active());
  EXPECT_NE(c->active()->recording_id, paused);
  EXPECT_TRUE(journal->contains("db.save_audio " + paused + " unknown"));
}

TEST_F(RecordingTest, TheUndoWindowExpiresAfterSixtySecondsAndSavesTheAudio) {
  build();
  tap(1);
  // 24000 samples at 16 per millisecond (16 kHz) are the 1500 ms expected in the metric at the
  // end.
  feed(24000);
  const std::string id = c->active()->recording_id;
  handle(keyboard::EscapePressed{kb_now()});
  // From here the controller's loop is running, so its state is read through on() and no longer
  // directly.
  start_loop();
  run(rt::advance(59s));
  EXPECT_TRUE(on([](SessionController& controller) { return controller.cancel_undo_open(); }));
  // 59 s plus this one makes 60 s: the window is still open at 59 and closed at 60.
  run(rt::advance(1s));
  EXPECT_FALSE(on([](SessionController& controller) { return controller.cancel_undo_open(); }));
  EXPECT_TRUE(journal->contains("db.save_audio " + id + " unknown"));
  EXPECT_EQ(metrics->counter("audio_duration_ms"), 1500u);
  EXPECT_EQ(metrics->label_value("audio_save_status"), "saved");
}

TEST_F(RecordingTest, TheUndoCardVanishingCompletesTheCancelAtTheNextCheck) {
  build();
  tap(1);
  handle(keyboard::EscapePressed{kb_now()});
  start_loop();
  // Only the notice is removed, with no event sent to the controller. One second of clock is then
  // enough for it to notice, long before the 60 s limit.
  voice_bar->drop_notice(1);
  run(rt::advance(1s));
  EXPECT_FALSE(on([](SessionController& controller) { return controller.active().has_value(); }));
  EXPECT_EQ(metrics->label_value("cancel_reason"), "undo_expired");
}

// Walks through three states in one controller: a warm-up not yet confirmed, a live recording
// whose save fails, and an attempt with no recording at all.
TEST_F(RecordingTest, CancelOutcomesPerRecordingKind) {
  build();
  // A buffered warm-up writes nothing.
  warm_up(1);
  handle(keyboard::EscapePressed{kb_now()});
  EXPECT_FALSE(c->active());
  // An unconfirmed warm-up is dropped outright, so unlike a live recording it offers no undo.
  EXPECT_FALSE(c->cancel_undo_open());
  EXPECT_TRUE(journal->with_prefix("db.").empty());
  EXPECT_TRUE(journal->with_prefix("stats.duration").empty());

  // A failed audio save keeps the samples and closes the row as cancelled.
  durability->fail_audio_save = true;
  tap(2);
  feed(320);
  const std::string id = c->active()->recording_id;
  on([](SessionController& controller) {
    controller.cancel_active_session("user_cancel");
    return 0;
  });
  // Lets the pending save run and fail before its results are checked.
  run(rt::advance(0s));
  ASSERT_TRUE(c->retained_pcm());
  // All 320 samples fed above are still in memory, so a failed save loses no audio even though the
  // row is closed.
  EXPECT_EQ(c->retained_pcm()->size(), 320u);
  EXPECT_TRUE(journal->contains("db.finalize " + id + " unknown  cancelled"));

  // Without a recording only the capsule hides and the attempts go.
  journal->clear();
  on([&](SessionController& controller) {
    // Plants an attempt by hand while no recording is active, which leaves the cancel only the
    // attempt and the capsule to clear.
    SessionControllerTestApi(controller).recording_attempt() = RecordingAttempt{Dictation{}, "r", "a", std::nullopt, OutputSelection{},
                                                      manager->account_revision(), false};
    controller.cancel_active_session("user_cancel");
    return 0;
  });
  // The whole journal is compared, which works because it was cleared just before; any database
  // write would show up as an extra entry.
  EXPECT_EQ(journal->entries(), (std::vector<std::string>{"bar.retry_task none", "bar.hide"}));
}

TEST_F(RecordingTest, AnAssistantRecordingIsCancelledAtOnceWithoutAnUndoCard) {
  build();
  handle(keyboard::VoiceDown{kb_now()});
  on([](SessionController& controller) {
    // The recording starts as a dictation and only its destination is swapped, so the cancel below
    // has to choose its path from the destination at that moment. The audio save is then reported
    // as skipped_assistant.
    SessionControllerTestApi(controller).active()->destination = AssistantRun{7};
    controller.cancel_user_recording(0);
    return 0;
  });
  EXPECT_FALSE(c->cancel_undo_open());
  EXPECT_FALSE(c->active());
  EXPECT_EQ(metrics->label_value("audio_save_status"), "skipped_assistant");
}

TEST_F(RecordingTest, AStartFailureClosesOnlyTheRowOfItsOwnAttempt) {
  build();
  // A permission failure of an earlier request: shown, never written.
  on([&](SessionController& controller) {
    SessionControllerTestApi(controller).recording_attempt() = RecordingAttempt{Dictation{}, "earlier", "acct", std::nullopt, OutputSelection{},
                                                      manager->account_revision(), false};
    // Delivers a denied permission straight to the completion handler while the planted attempt is
    // still set. The user must see a card, but the attempt named "earlier" must not have a row
    // finalized for it.
    controller.finish_microphone_permission(MicrophonePermissionCompletion{
        fail(audio::permissions::MicrophonePermissionError{audio::permissions::MicrophoneAuthorization::Denied}),
        manager->account_revision(), rt::Clock::now()});
    return 0;
  });
  run(rt::advance(0s));  // a start failure's rows would be written on the blocking pool
  EXPECT_TRUE(journal->with_prefix("db.finalize").empty());
  EXPECT_FALSE(journal->with_prefix("bar.card").empty());
}

}  // namespace
}  // namespace parlino::session
