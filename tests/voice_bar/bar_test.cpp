/*
 * Drives the bar through its views, cards and hides and checks what the page and the window get. A
 * bar call changes the capsule's state and may send a frame at once; run_frame_cycle does the
 * recurring work, such as animated levels, the end of short views and a released shortcut. Hiding
 * has a second stage, where the window goes only after a delay on the runtime's clock, so those
 * tests advance the clock and pump the shell.
 */
#include "voice_bar/bar_fixture.h"
#include "voice_bar/web.h"

namespace parlino::voice_bar::test {
namespace {

// Counts attempts to play the start cue: in these tests each one shows up as a dropped cue with
// stage `start`. The field is tested before it is read because an entry may lack it.
std::size_t start_cues(const log::Capture& capture) {
  std::size_t n = 0;
  for (const auto& e : capture.with_message("recording cue dropped"))
    n += e.field("stage") && e.field("stage")->to_string() == "start";
  return n;
}

TEST_F(BarTest, TwoShowStartingSendOneFrame) {
  const auto before = frame_count();
  bar->show_starting();
  // The view is already up, so this call neither sends a frame nor moves the slot's generation
  // past 1.
  bar->show_starting();
  EXPECT_EQ(frame_count(), before + 1);
  EXPECT_EQ(last_frame()["mode"], "starting");
  EXPECT_EQ(last_frame()["capsule_width"], 54);
  EXPECT_TRUE(window_visible());
  EXPECT_TRUE(quick_dock::capsule_slot::slot().voice_bar);
  EXPECT_TRUE(quick_dock::capsule_slot::slot().voice_in_progress);
  EXPECT_EQ(quick_dock::capsule_slot::slot().generation, 1u);
}

TEST_F(BarTest, HideDelaysFollowThePreviousView) {
  bar->show_recording_view(meter_at(0), false);
  bar->hide();
  EXPECT_EQ(with_state([](WindowState& s) { return s.frame().hide_delay_ms; }), 200u);
  bar->show_copied();
  bar->hide();
  EXPECT_EQ(with_state([](WindowState& s) { return s.frame().hide_delay_ms; }), 620u);
}

TEST_F(BarTest, SuccessHidesAtTheNextTickAndCopiedSevenHundredMillisecondsLater) {
  bar->show_success();
  bar->run_frame_cycle(false);
  EXPECT_EQ(last_frame()["mode"], "hidden");
  bar->show_copied();
  bar->run_frame_cycle(false);
  EXPECT_EQ(last_frame()["mode"], "copied");
  // The limit is inclusive: at 699 ms the copied view stays, and one more millisecond hides it.
  advance(699ms);
  bar->run_frame_cycle(false);
  EXPECT_EQ(last_frame()["mode"], "copied");
  advance(1ms);
  bar->run_frame_cycle(false);
  EXPECT_EQ(last_frame()["mode"], "hidden");
  EXPECT_EQ(with_state([](WindowState& s) { return s.frame().hide_delay_ms; }), 620u);
}

TEST_F(BarTest, TheStartCuePlaysOncePerRecordingEntry) {
  log::Capture capture;
  const auto entry = rt::Clock::now();
  // An entry allows one start cue, so repeating the recording view adds none. The hide() further
  // down ends the entry, which is why the last recording view stays silent.
  bar->begin_recording_entry(entry);
  bar->show_starting();
  bar->show_recording_view(meter_at(0), false);
  bar->show_recording_view(meter_at(0), false);
  EXPECT_EQ(start_cues(capture), 1u);
  // The keyboard holds the announcement: the recording's stop plays its cue.
  keyboard_port->recording_stop_feedback();
  EXPECT_EQ(stop_cues, 1u);
  // Once announced, the small capsule does not come back for the entry.
  const auto before = frame_count();
  bar->show_starting();
  EXPECT_EQ(frame_count(), before);
  // Without an entry nothing plays.
  bar->hide();
  bar->show_recording_view(meter_at(0), false);
  EXPECT_EQ(start_cues(capture), 1u);
}

// The frame thread's cycles send the page a card's frame only when it changed, so a card that
// shows for minutes costs the page nothing; a hidden capsule with nothing to time tells the thread
// it may sleep, and a recording keeps its ticks.
TEST_F(BarTest, FrameCyclesSendACardOnlyWhenItChangedAndLetAnIdleCapsuleSleep) {
  EXPECT_FALSE(bar->run_frame_cycle(false)) << "a hidden capsule with nothing to time needs no ticks";
  const auto hidden = frame_count();
  EXPECT_FALSE(bar->run_frame_cycle(false));
  EXPECT_EQ(frame_count(), hidden);

  bar->begin_session("rec-1");
  (void)bar->show_result_card("recognition_result", CardResult{"rec-1", "hello"}, std::nullopt);
  bar->set_notice("capsuleNotice.hintFinish");  // a card with a notice is refreshed every cycle
  EXPECT_TRUE(bar->run_frame_cycle(false));
  // Counted after a cycle, so that a frame owed for the notice is already in the number and the
  // five cycles below must add nothing.
  const auto shown = frame_count();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(bar->run_frame_cycle(false));
  EXPECT_EQ(frame_count(), shown) << "the same card again is not sent";
  EXPECT_FALSE(last_frame()["notice"].is_null());

  bar->show_recording_view(meter_at(0), false);
  EXPECT_TRUE(bar->run_frame_cycle(false));
  const auto recording = frame_count();
  EXPECT_TRUE(bar->run_frame_cycle(false));
  EXPECT_EQ(frame_count(), recording + 1) << "a recording's levels go out every cycle";
}

TEST_F(BarTest, RecordingFramesCarryTheAnimatedLevels) {
  bar->show_recording_view(meter_at(1000), false);
  bar->run_frame_cycle(false);
  const auto frame = last_frame();
  EXPECT_EQ(frame["mode"], "recording");
  // One cycle at full input brings the first bar to 0.58, while the overall level is already at
  // 1.0.
  EXPECT_FLOAT_EQ(frame["spectrum"][0].get<float>(), 0.58f);
  EXPECT_FLOAT_EQ(frame["level"].get<float>(), 1.0f);
}

TEST_F(BarTest, AResultCardSaysWhetherItsTextIsKeptInHistory) {
  bar->begin_session("rec-1");
  (void)bar->show_result_card("recognition_result", CardResult{"rec-1", "hello", true}, std::nullopt);
  EXPECT_EQ(last_frame()["result_text"], "hello");
  EXPECT_EQ(last_frame()["result_in_history"], true);
  const auto shown = bar->show_result_card("recognition_result", CardResult{"rec-1", "hello again", false}, std::nullopt);
  EXPECT_EQ(last_frame()["notice_id"], shown);
  EXPECT_EQ(last_frame()["result_in_history"], false);
}

// The microphone card survives both the result card shown after it and the change of session; the
// result card belongs to rec-1 and goes with it.
TEST_F(BarTest, ANewSessionKeepsOnlyTheGlobalCards) {
  bar->begin_session("rec-1");
  const auto mic = bar->show_notice_card_replacing(kNoticeMicrophonePermission, "microphone_permission");
  const auto result = bar->show_result_card("recognition_result", CardResult{"rec-1", "hello"}, std::nullopt);
  EXPECT_TRUE(bar->has_notice(result));
  bar->begin_session("rec-2");
  EXPECT_TRUE(bar->has_notice(mic));
  EXPECT_FALSE(bar->has_notice(result));
}

TEST_F(BarTest, SignInRequiredTwiceKeepsOneCardAndItsId) {
  bar->show_recording_view(meter_at(0), false);
  bar->bridge()->set_system_notice(SystemNoticeCode::SignInRequired, true);
  const auto id = last_frame()["notice_id"];
  EXPECT_EQ(last_frame()["notice_kind"], "sign-in-required");
  EXPECT_TRUE(last_frame()["dismiss_after_ms"].is_null());
  bar->bridge()->set_system_notice(SystemNoticeCode::SignInRequired, true);
  EXPECT_EQ(last_frame()["notice_id"], id);
  // Clearing the notice leads to the hidden view, not back to the recording that was on show
  // before it.
  bar->bridge()->set_system_notice(std::nullopt, true);
  EXPECT_TRUE(last_frame()["notice_id"].is_null());
  EXPECT_EQ(last_frame()["mode"], "hidden");
}

TEST_F(BarTest, AStaleGenerationOrSessionDoesNothing) {
  bar->begin_session("rec-1");
  bar->show_starting();
  auto old = with_state([](WindowState& s) { return s.frame(); });
  bar->show_recording_view(meter_at(0), false);
  const auto before = frame_count();
  ASSERT_TRUE(web::dispatch_frame(bar->bridge()->capsule(), old, web::FrameDelivery::Apply));
  // This frame has the current generation and only the wrong session, so the two checks are tested
  // apart. Both dispatches still succeed, since a discarded frame is not an error.
  auto other = with_state([](WindowState& s) { return s.frame(); });
  other.session_id = "rec-0";
  ASSERT_TRUE(web::dispatch_frame(bar->bridge()->capsule(), other, web::FrameDelivery::Apply));
  EXPECT_EQ(frame_count(), before);
}

TEST_F(BarTest, AHiddenFrameOrdersTheWindowOutOnce) {
  bar->show_recording_view(meter_at(0), false);
  ASSERT_TRUE(window_visible());
  const auto hides_before = web::hide_progress().hide_done;
  bar->hide();
  bar->hide();  // two hidden frames: only the second one's hide counts
  // hide() only starts the 200 ms delay, and the clock has not moved yet.
  EXPECT_TRUE(window_visible());
  advance(1s);  // past the hide delay, on the runtime's clock
  EXPECT_TRUE(headless->pump_until([&] { return !window_visible(); }));
  // The finished hide carries the number of the latest frame, so it was the second hide's.
  EXPECT_EQ(web::hide_progress().hide_done, web::hide_progress().frame_sequence);
  EXPECT_NE(web::hide_progress().hide_done, hides_before);
  EXPECT_FALSE(quick_dock::capsule_slot::slot().voice_bar);
}

TEST_F(BarTest, ThePageCollapseHidesAtOnceAndTheSleeperDoesNothingMore) {
  bar->show_copied();
  bar->hide();  // 620 ms
  // This cuts the delay short: the clock is standing still, so the sleeper cannot be what hides
  // the window during the pump below.
  ASSERT_TRUE(invoke("voice_bar_card_collapsed", Json::object()).ok);
  EXPECT_TRUE(headless->pump_until([&] { return !window_visible(); }, 300ms));
  const auto done = web::hide_progress().hide_done;
  // The window shown again stays shown when the late sleeper wakes.
  bar->show_starting();
  EXPECT_TRUE(window_visible());
  // Now the sleeper's 620 ms are over. The pump below has a condition that is never met, so it
  // runs for its full 100 ms and gives a wrong hide the chance to happen.
  advance(700ms);
  (void)headless->pump_until([] { return false; }, 100ms);
  EXPECT_TRUE(window_visible());
  EXPECT_EQ(web::hide_progress().hide_done, done);
}

TEST_F(BarTest, TheReadyPageGetsTheCurrentFrameAgain) {
  bar->show_starting();
  const auto generation = last_frame()["generation"];
  const auto before = frame_count();
  ASSERT_TRUE(invoke("voice_bar_ready", Json::object()).ok);
  EXPECT_EQ(frame_count(), before + 1);
  EXPECT_EQ(last_frame()["generation"], generation);
  EXPECT_FALSE(invoke("voice_bar_ready", Json::object(), "main").ok);
}

TEST_F(BarTest, TheWindowIsANonFocusableOverlay) {
  bar->show_starting();
  const auto record = headless->record(kWindowLabel);
  EXPECT_FALSE(record->options.focusable);
  EXPECT_TRUE(record->options.always_on_top);
  EXPECT_TRUE(record->overlay);
  EXPECT_FALSE(record->focused);
  EXPECT_FALSE(headless->record("main")->focused);
}

TEST_F(BarTest, TheRecordingPillLetsClicksThroughExceptAtItsButtons) {
  // Host 460 x 218 at (730, 859) on 1920 x 1080: the pill spans x 902..1018, y 1043..1077.
  bar->show_recording_view(meter_at(0), false);
  struct Case {
    int x;
    bool ignores;
  };
  // 912 and 1008 lie 10 pixels inside the pill's ends, where its buttons are; 960 is its middle,
  // and 300 is outside the host, which starts at 730. The y of 1060 is halfway between 1043 and
  // 1077.
  for (auto c : {Case{960, true}, Case{912, false}, Case{1008, false}, Case{300, true}}) {
    headless->set_cursor({c.x, 1060});
    bar->run_frame_cycle(false);
    EXPECT_EQ(headless->record(kWindowLabel)->ignores_cursor, c.ignores) << c.x;
  }
}

// `kind` and `revision` are the input. An empty `waveform` means that nothing may be presented,
// and `strip` is then not checked.
struct Release {
  std::optional<platform::hotkey::ShortcutKind> kind;
  std::uint64_t revision;
  std::optional<std::string> waveform;
  bool strip;
};

TEST_F(BarTest, AReleasedShortcutIsPresentedOnlyForItsAccountAndKind) {
  // The fixture's account revision is 2, so the case armed with 3 fails on the account although
  // its kind is right. Transforms fails on the kind, and the last case has no release at all.
  const Release cases[] = {
      {platform::hotkey::ShortcutKind::Translation, 2, "translation", true},
      {platform::hotkey::ShortcutKind::Voice, 2, "dictation", false},
      {platform::hotkey::ShortcutKind::Transforms, 2, std::nullopt, false},
      {platform::hotkey::ShortcutKind::Voice, 3, std::nullopt, false},
      {std::nullopt, 2, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Clears the recording that the previous case may have presented; the millisecond below then
    // gives each case its own entry time.
    bar->hide();
    const auto entry = rt::Clock::now();
    advance(1ms);
    bar->begin_recording_entry(entry);
    bar->arm_recording_release(released_token, entry, c.revision);
    released = c.kind;
    const auto before = frame_count();
    bar->run_frame_cycle(true);
    const auto frame = last_frame();
    if (c.waveform) {
      EXPECT_EQ(frame["mode"], "recording");
      EXPECT_EQ(frame["waveform_function"], *c.waveform);
      EXPECT_EQ(frame["translation_strip"], c.strip);
      EXPECT_EQ(frame["hands_free"], true);
      const auto presented = frame_count();
      bar->run_frame_cycle(true);  // a second wake presents nothing more
      // Generations are compared instead of counts, because a recording may send further level
      // frames without presenting anything new.
      EXPECT_EQ(frames()[presented - 1]["generation"], last_frame()["generation"]);
    } else {
      EXPECT_EQ(frame["mode"], "hidden");
      EXPECT_GE(frame_count(), before);
    }
  }
}

}  // namespace
}  // namespace parlino::voice_bar::test
