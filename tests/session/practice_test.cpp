// The onboarding practice in the controller: practice recordings started by the onboarding, and
// the practice's input.
#include <algorithm>
#include <map>

#include "session/controller_fixture.h"

#include "shell/headless/headless_shell.h"

namespace parlino::session {
namespace {

using namespace std::chrono_literals;
using test_support::ControllerTest;
namespace oa = onboarding::action;
using onboarding::PracticeKind;
using onboarding::PracticePhase;

// Drives the controller through its action and keyboard handlers and checks the outcome on the
// doubles: what the page was told, what the voice bar and the store logged, and whether a
// recording is active.
class PracticeTest : public ControllerTest {
 protected:
  // Replaces the target and returns a reference, so a test can set further fields before the
  // practice starts. The next call destroys the object it refers to, and the lock covers only the
  // setup here, so use it before the controller runs.
  onboarding::PracticeTarget& practice(PracticeKind kind, PracticePhase phase = PracticePhase::Practice) {
    std::lock_guard lock(onboarding->m);
    onboarding->target.emplace();
    onboarding->target->run_id = "run-1";
    onboarding->target->window_identity = 9;
    onboarding->target->kind = kind;
    onboarding->target->phase = phase;
    if (kind == PracticeKind::Translation) onboarding->target->target_language = "de";
    return *onboarding->target;
  }
  // Returns a copy made under the lock, to be sent or compared without holding the mutex.
  onboarding::PracticeTarget target() {
    std::lock_guard lock(onboarding->m);
    return *onboarding->target;
  }
  // Returns once the controller has handled the action. A start that is refused or fails is not
  // reported here; tests see it in active() and in the published entries.
  void start_practice() {
    await([t = target()](SessionController& controller) {
      return controller.handle_onboarding_action(oa::StartPractice{t});
    });
  }
  // Fails the next start at the microphone.
  void break_microphone() {
    on([](SessionController& controller) {
      // Drops the audio the controller already holds; removing the device below then leaves the
      // next start without a microphone to open.
      SessionControllerTestApi(controller).audio().reset();
      return 0;
    });
    host->remove_device("mic-1");
  }
};

TEST_F(PracticeTest, APracticeRecordingIsHandsFreeWithTheHintAndStartsOnlyInThePracticePhase) {
  // In the prepare phase a start is ignored without a word: no recording and nothing on the page,
  // not even a failure.
  practice(PracticeKind::Dictation, PracticePhase::Prepare);
  build();
  start_practice();
  EXPECT_FALSE(c->active());
  EXPECT_TRUE(onboarding->published().empty());

  practice(PracticeKind::Dictation);
  start_practice();
  ASSERT_TRUE(c->active());
  const std::string id = c->active()->recording_id;
  EXPECT_TRUE(c->active()->hands_free);
  EXPECT_EQ(c->active()->practice_target, target());
  EXPECT_TRUE(onboarding->dictation_busy.load());
  // The two equal recording entries differ in their task id: the first is published without one,
  // the second with the id of the recording.
  EXPECT_EQ(onboarding->published(),
            (std::vector<std::string>{"run-1 shortcut_key AltRight", "run-1 recording", "run-1 recording"}));
  // The recording's task is announced once it exists.
  EXPECT_EQ(onboarding->task_ids(), (std::vector<std::optional<std::string>>{std::nullopt, id}));
  EXPECT_TRUE(journal->contains("bar.show_hands_free " + c->active()->hotkey_display));
  EXPECT_TRUE(journal->contains("db.selection " + id + " voice"));
}

// In a practice step the run's own shortcut records the run's practice once the press resolves;
// the press starts no warm-up before that, since a chord may still make it another shortcut.
TEST_F(PracticeTest, TheRunsOwnShortcutRecordsItsPracticeWhenThePressResolves) {
  using platform::hotkey::ShortcutKind;
  struct Case {
    PracticeKind practice;
    ShortcutKind resolved;
    std::string_view keys;
    // Whether the resolved shortcut is the one the practice is about. If not, a recording still
    // starts, but as an ordinary one without a practice target.
    bool records_practice;
  };
  build();
  std::uint64_t press = 0;
  // The last round presses the voice shortcut during a translation practice. It has to yield a
  // plain dictation: no practice target, no translation and no new page entry.
  for (const Case& k : {Case{PracticeKind::Dictation, ShortcutKind::Voice, "AltRight", true},
                        Case{PracticeKind::Translation, ShortcutKind::Translation, "AltRight+ShiftRight", true},
                        Case{PracticeKind::Translation, ShortcutKind::Voice, "AltRight", false}}) {
    SCOPED_TRACE(k.keys);
    practice(k.practice);
    // The published list covers all rounds, so its length is noted to prove that the last round
    // adds nothing.
    const auto seen = onboarding->published().size();
    ++press;
    // The press and its later resolution carry the same press time, so they describe one key
    // press.
    const auto at = kb_now();
    await([&](SessionController& controller) {
      return controller.handle_keyboard_event(pressed(press, press, at), "keyboard_channel");
    });
    EXPECT_FALSE(c->active()) << "no warm-up before the press resolves";
    await([&](SessionController& controller) {
      return controller.handle_keyboard_event(keyboard::Resolved{decision(press, press, at, kb_now(), k.resolved, k.keys)},
                                              "keyboard_channel");
    });
    ASSERT_TRUE(c->active());
    const auto& active = *c->active();
    EXPECT_EQ(active.practice_target.has_value(), k.records_practice);
    // The shortcut that was pressed decides on translation, not the kind of the running practice.
    EXPECT_EQ(active.translation, k.resolved == ShortcutKind::Translation);
    ASSERT_TRUE(active.shortcut_press);
    EXPECT_EQ(active.shortcut_press->press_id, press);
    if (k.records_practice) {
      EXPECT_FALSE(active.hands_free) << "the release makes it hands-free, as for any tap";
      // Equal to "de" for the translation practice and unset for the dictation, for which
      // practice() sets no language.
      EXPECT_EQ(active.selection.target_language, target().target_language);
      EXPECT_EQ(onboarding->task_ids().back(), active.recording_id) << "the page learns the practice's task";
    } else {
      EXPECT_EQ(onboarding->published().size(), seen) << "another shortcut's dictation is not the practice's";
    }
    // Ends the recording so that the next round can check that its press alone starts nothing.
    on([](SessionController& controller) {
      controller.cancel_active_session("test_done");
      return 0;
    });
  }
}

TEST_F(PracticeTest, AnAssistantPracticeAsksForTheSelectionAndRecordsTheQuestionOfItsOwnRun) {
  onboarding->assistant = assistant;
  // The extra flag makes the start ask the page for its selection, which is why the start below
  // cannot finish in one go.
  practice(PracticeKind::Assistant).requires_selection = true;
  shell::ShellConfig config;
  config.windows.emplace_back().label = "main";
  shell::HeadlessShell shell(std::move(config), {});
  ASSERT_TRUE(shell.start());
  // The application has to be in place before build(), so the shell is started first.
  app = shell.app();
  build();
  // Spawned and not awaited: the start pauses until the selection is answered, and the test itself
  // gives that answer further down.
  auto started = runtime->spawn(c->handle_onboarding_action(oa::StartPractice{target()}));
  // Lets the start run up to its question; only then is there a selection request to answer.
  run(rt::advance(0s));
  ASSERT_TRUE(onboarding->answer_selection("the practice sentence"));
  ASSERT_TRUE(run(started.join()));
  ASSERT_TRUE(c->active());
  ASSERT_TRUE(c->active()->is_assistant());
  const auto run_id = std::get<AssistantRun>(c->active()->destination).run_id;
  const auto calls = assistant->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The assistant is opened first, with the selection as its context and with insertion and
  // replacement off, so a practice answer does not go into another application.
  EXPECT_TRUE(calls[0].starts_with("open ") && calls[0].find("the practice sentence") != std::string::npos &&
              calls[0].ends_with("Parlino no_insert no_replacement"))
      << calls[0];
  // The recording is attached to the run it opened itself, which ties the question to this
  // practice and not to another assistant run.
  EXPECT_EQ(calls[1], fmt::format("attach_voice_parent_task {} {}", run_id, c->active()->recording_id));
}

TEST_F(PracticeTest, ASignedOutPracticeWithASavedRefreshTokenFailsOnThePageOnly) {
  practice(PracticeKind::Dictation);
  build();
  // Marks the session as not verified, which blocks the start before any recording exists.
  session->set_session_verified(false);
  start_practice();
  EXPECT_FALSE(c->active());
  EXPECT_EQ(onboarding->published(),
            std::vector<std::string>{"run-1 failed " +
                                     failure::message_descriptor(VoiceFailure::ServiceUnavailable, "record").id()});
  // The failure goes to the page alone; the voice bar must not show the same error a second time.
  EXPECT_TRUE(journal->with_prefix("bar.show_error").empty());
}

TEST_F(PracticeTest, AFailedPracticeStartClosesOnlyTheRowOfTheAttemptItAllocated) {
  practice(PracticeKind::Dictation);
  build();
  // Needs the controller, so it comes after build().
  break_microphone();
  // Watching has to begin before the start, or the store calls made during the failure would be
  // missed.
  watch_store_threads();
  start_practice();
  EXPECT_FALSE(c->active());
  const auto finalized = journal->with_prefix("db.finalize");
  ASSERT_EQ(finalized.size(), 1u);
  // The row ends with start_error and error, which sets it apart from a recording that ran and
  // failed later.
  EXPECT_TRUE(finalized[0].ends_with("Parlino onboarding start_error error")) << finalized[0];
  EXPECT_EQ(journal->with_prefix("db.failure").size(), 1u);
  EXPECT_TRUE(journal->contains("bar.show_error microphone_unavailable"));
  // The attempt is forgotten once its row is closed, so a later failure cannot close the same row
  // again.
  EXPECT_FALSE(c->recording_attempt());
  // The row is closed before the page and the capsule hear of the failure, off the controller's task.
  const auto entries = journal->entries();
  // Gives the position of the first equal entry, or the length of the list if there is none. A
  // missing bar entry would therefore pass the order check, which is why its presence is checked
  // on its own above.
  const auto at = [&](std::string_view entry) { return std::ranges::find(entries, entry) - entries.begin(); };
  EXPECT_LT(at(finalized[0]), at("bar.show_error microphone_unavailable"));
  const auto threads = store_threads();
  // Makes sure the loop below has the failure's store call to look at; over an empty map it would
  // pass without checking anything.
  EXPECT_TRUE(threads.contains("set_session_failure"));
  // The flag tells whether the call ran on the controller's own thread. Store calls may block, so
  // each has to be made elsewhere.
  for (const auto& [call, here] : threads) EXPECT_FALSE(here) << call;

  // A translation practice without a language fails before allocating: an earlier attempt's row
  // is left alone.
  practice(PracticeKind::Translation).target_language.reset();
  // Plants an attempt under the id "earlier", as if an older start had left it. The failing start
  // must not take it for its own and close its row.
  on([&](SessionController& controller) {
    SessionControllerTestApi(controller).recording_attempt() = RecordingAttempt{Dictation{}, "earlier", "acct", std::nullopt, OutputSelection{},
                                                      manager->account_revision(), false};
    return 0;
  });
  start_practice();
  // Still the one row from the microphone failure above, so the planted attempt was not finalized.
  EXPECT_EQ(journal->with_prefix("db.finalize").size(), 1u);
  // The planted attempt is cleared all the same; only its row is spared.
  EXPECT_FALSE(c->recording_attempt());
  EXPECT_EQ(onboarding->published().back(),
            "run-1 failed " + failure::message_descriptor(VoiceFailure::Unknown, "record").id());
}

using Input = PracticeInput;
using InputKind = PracticeInput::Kind;

// Builds a press that has already been resolved to the given family, for tests that call the
// practice's input handler directly without keyboard events. One id serves as both press and
// family id.
ShortcutPress press_of(platform::hotkey::ShortcutKind family, std::uint64_t id,
                       std::string_view keys_text = "AltRight") {
  return ShortcutPress{.continues_press = 0,
                       .pressed_at = {},
                       .hotkey = test_support::keys(keys_text),
                       .press_id = id,
                       .family_id = id,
                       .resolved = true,
                       .family = family};
}

TEST_F(PracticeTest, TheFocusLossOfThePracticeWindowAloneCancelsAPracticeRecording) {
  practice(PracticeKind::Dictation);
  build();
  start_practice();
  ASSERT_TRUE(c->active());
  // Sends the focus loss of the given window. The practice belongs to window 9, so 5 has to leave
  // the recording running and 9 has to cancel it.
  auto focus_lost = [this](std::uint64_t window) {
    await([window](SessionController& controller) {
      return controller.handle_keyboard_event(keyboard::WebViewPressCancelled{window}, "keyboard_channel");
    });
  };
  focus_lost(5);
  EXPECT_TRUE(c->active());
  focus_lost(9);
  EXPECT_FALSE(c->active());
  // The reason in the metrics shows that the focus loss ended the recording, and not some other
  // cancel.
  EXPECT_EQ(metrics->label_value("cancel_reason"), "onboarding_focus_lost");
}

TEST_F(PracticeTest, ThePracticePhaseLeavesInputToTheNormalHandlingAndTheCompletePhaseSwallowsIt) {
  build();
  // The flag is what the handler returns: false passes the input on to the normal handling, true
  // means the practice has taken it and nothing else may act on it.
  for (auto [phase, consumed] : {std::pair{PracticePhase::Practice, false}, std::pair{PracticePhase::Complete, true}}) {
    practice(PracticeKind::Dictation, phase);
    for (auto kind : {InputKind::UiVoiceDown, InputKind::EscapeDown, InputKind::Other})
      EXPECT_EQ(await([kind](SessionController& controller) {
                  // Called without a press, so the phase alone decides the answer for these
                  // inputs.
                  return controller.handle_onboarding_keyboard(Input{.kind = kind}, std::nullopt);
                }),
                consumed);
  }
  EXPECT_TRUE(onboarding->published().empty());
}

// One practice kind with the inputs that press and release its own shortcut, and one input that
// belongs to a different kind.
struct PrepareCase {
  PracticeKind kind;
  platform::hotkey::ShortcutKind family;
  Input down, up, other;
  std::string_view keys;
};

TEST_F(PracticeTest, ThePrepareStepShowsTheTriedShortcutOfItsOwnKindAndResetsOnEscape) {
  using platform::hotkey::ShortcutKind;
  // The same step is reached through different inputs: voice from the page, translation from the
  // web view, the assistant from its own page input, and transforms only when the family is
  // resolved. The releases vary likewise, and where a kind is ShortcutUp the family has to match
  // the practice.
  const PrepareCase cases[] = {
      {PracticeKind::Dictation, ShortcutKind::Voice, Input{.kind = InputKind::UiVoiceDown},
       Input{.kind = InputKind::UiVoiceUp}, Input{.kind = InputKind::WebviewTranslationDown}, "AltRight"},
      {PracticeKind::Translation, ShortcutKind::Translation, Input{.kind = InputKind::WebviewTranslationDown},
       Input{.kind = InputKind::UiTranslationUp}, Input{.kind = InputKind::UiVoiceDown}, "AltRight+ShiftRight"},
      {PracticeKind::Assistant, ShortcutKind::Assistant, Input{.kind = InputKind::UiAssistant},
       Input{.kind = InputKind::ShortcutUp, .family = ShortcutKind::Assistant}, Input{.kind = InputKind::UiVoiceUp},
       "AltRight+Space"},
      {PracticeKind::Transforms, ShortcutKind::Transforms,
       Input{.kind = InputKind::FamilyResolved, .family = ShortcutKind::Transforms},
       Input{.kind = InputKind::ShortcutUp, .family = ShortcutKind::Transforms}, Input{.kind = InputKind::UiAssistant},
       "AltRight+ShiftRight"},
  };
  build();
  for (const auto& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.kind));
    practice(k.kind, PracticePhase::Prepare);
    // The page entries of earlier rounds are skipped by this offset.
    const auto before = onboarding->published().size();
    const auto press = press_of(k.family, 7, k.keys);
    // Passes one input to the practice handler together with the press, and returns whether it was
    // consumed.
    auto hand = [this, &press](const Input& input) {
      return await([&](SessionController& controller) { return controller.handle_onboarding_keyboard(input, press); });
    };
    // Another kind's shortcut is swallowed too, but it does not count as a try, so no run is
    // recorded as trying.
    EXPECT_TRUE(hand(k.other));
    EXPECT_FALSE(c->shortcut_try_target());
    EXPECT_TRUE(hand(k.down));
    EXPECT_EQ(c->shortcut_try_target(), "run-1");
    EXPECT_TRUE(hand(k.up));
    EXPECT_FALSE(c->shortcut_try_target());
    // Pressed a second time, so that Escape meets a shortcut that is still held and not one
    // already released.
    EXPECT_TRUE(hand(k.down));
    EXPECT_TRUE(hand(Input{.kind = InputKind::EscapeDown}));
    auto published = onboarding->published();
    published.erase(published.begin(), published.begin() + static_cast<std::ptrdiff_t>(before));
    const auto saved =
        await([&](SessionController& controller) { return controller.prepare_configured_hotkey(k.kind); });
    EXPECT_EQ(saved.has_value(), k.kind != PracticeKind::Transforms);
    // The page shows the configured shortcut where the kind has one. Transforms has none, so the
    // keys of the press itself are shown.
    const std::string shown = "run-1 shortcut_key " + saved.value_or(press.hotkey.canonical());
    // A press publishes the key, the down mark and the held keys; a release publishes the up mark
    // and the held keys; Escape publishes the reset alone. Each press shows the key again, so the
    // second one begins just like the first.
    EXPECT_EQ(published, (std::vector<std::string>{shown, "run-1 shortcut_down", "run-1 held []", "run-1 shortcut_up",
                                                   "run-1 held []", shown, "run-1 shortcut_down", "run-1 held []",
                                                   "run-1 shortcut_reset"}));
  }
}

// Covers the practice that records nothing: its resolved shortcut takes the selection, has it
// rewritten and reports on the page and in a toast.
class TransformsPracticeTest : public PracticeTest {
 protected:
  // Sets the practice phase by default; a test that needs another phase replaces the target before
  // it presses.
  TransformsPracticeTest() { practice(PracticeKind::Transforms); }
  // Resolves a transforms press; the runtime counts as idle only once the blocking toast work ended.
  void resolve() {
    const auto at = kb_now();
    // A new id for each call, so repeated presses in one test stay apart.
    const std::uint64_t id = ++presses;
    // Spawned and given one turn, so that the check below can demand that the handling ended
    // without the clock moving. The join afterwards hands over its result.
    auto handled = runtime->spawn(c->handle_keyboard_event(
        keyboard::Resolved{decision(id, id, at, at, platform::hotkey::ShortcutKind::Transforms, "AltRight+ShiftRight")},
        "keyboard_channel"));
    run(rt::advance(0s));
    ASSERT_TRUE(handled.is_finished());
    ASSERT_TRUE(run(handled.join()));
  }
  std::uint64_t presses = 0;
  // Only holds an application ready. A test has to assign shell.app() before build() to use it,
  // and the test of the missing application leaves that out on purpose.
  shell::HeadlessShell shell{{}, {}};
};

TEST_F(TransformsPracticeTest, ABlankSelectionFailsBeforeAnyRequest) {
  app = shell.app();
  build();
  // Answers the selection request in advance, so the handling does not have to wait for the page.
  onboarding->pending_selection = "  \n ";
  resolve();
  // White space alone counts as no selection. The check comes before the work begins, so there is
  // no processing entry ahead of the failure.
  EXPECT_EQ(onboarding->published(), std::vector<std::string>{"run-1 failed onboarding.course.transformsNeedSelection"});
  EXPECT_TRUE(journal->with_prefix("rewrite.").empty());
}

TEST_F(TransformsPracticeTest, InThePrepareStepItsResolvedShortcutIsShownAsTried) {
  // Replaces the target from the constructor with one in the prepare phase, where the shortcut is
  // only tried out.
  practice(PracticeKind::Transforms, PracticePhase::Prepare);
  build();
  resolve();
  EXPECT_EQ(c->shortcut_try_target(), "run-1");
  // The resolution itself counts as pressing the shortcut here; no selection is asked for and no
  // rewrite begins.
  EXPECT_EQ(onboarding->published(),
            (std::vector<std::string>{"run-1 shortcut_key " + test_support::keys("AltRight+ShiftRight").canonical(),
                                      "run-1 shortcut_down"}));
}

TEST_F(TransformsPracticeTest, WithoutTheApplicationThePracticeIsUnavailable) {
  build();
  // A usable selection, so that the missing application is the only reason to fail.
  onboarding->pending_selection = "hello";
  resolve();
  // Unlike the blank selection, this failure comes after the work has begun, hence the processing
  // entry first.
  EXPECT_EQ(onboarding->published(),
            (std::vector<std::string>{"run-1 processing", "run-1 failed onboarding.unavailable"}));
  // The busy mark has to be lowered on this early exit too, or the onboarding would stay busy.
  EXPECT_EQ(onboarding->busy_marks(), (std::vector<bool>{true, false}));
}


TEST_F(TransformsPracticeTest, ARewriteCompletesThePracticeOrFailsIt) {
  struct Case {
    // What the rewrite service returns: a text or an error. A text of nothing but white space is
    // treated like an error.
    Result<std::string> answer;
    bool toast_fails;
    std::string outcome;
    std::vector<std::string> toast;
  };
  // A toast that cannot show the success ends its processing and leaves the success to the voice bar.
  const Case cases[] = {
      {std::string("Polished text."), false, "run-1 completed text=Polished text.",
       {"toast.window", "toast.begin 1", "toast.success hello 1"}},
      {fail("rewrite refused"), false, "run-1 failed rewriteToast.failed", {"toast.window", "toast.begin 2", "toast.end 2"}},
      {std::string(" \n"), false, "run-1 failed rewriteToast.failed", {"toast.window", "toast.begin 3", "toast.end 3"}},
      {std::string("Again."), true, "run-1 completed text=Again.",
       {"toast.window", "toast.begin 4", "toast.success hello 4", "toast.end 4"}},
  };
  app = shell.app();
  build();
  // One controller and one journal serve all cases, so these offsets cut out the entries of the
  // current one. The toast numbers run on for the same reason, from 1 to 4.
  std::size_t published = 0, toasts = 0;
  for (const auto& k : cases) {
    productivity->answer = k.answer;
    transforms->success_fails = k.toast_fails;
    onboarding->pending_selection = "hello";
    resolve();
    const auto now_published = onboarding->published();
    // Each rewrite publishes exactly processing and its outcome. A toast that fails does not
    // change the outcome, since the text itself was produced.
    EXPECT_EQ(std::vector<std::string>(now_published.begin() + static_cast<std::ptrdiff_t>(published), now_published.end()),
              (std::vector<std::string>{"run-1 processing", k.outcome}));
    const auto toast = journal->with_prefix("toast.");
    // An unsuccessful rewrite ends its toast without a success. The last case has both: the
    // success was tried, failed, and the toast was then ended so that it does not stay in its
    // processing state.
    EXPECT_EQ(std::vector<std::string>(toast.begin() + static_cast<std::ptrdiff_t>(toasts), toast.end()), k.toast);
    published = now_published.size();
    toasts = toast.size();
  }
  // One request for each case: neither the refused nor the blank answer is tried again.
  EXPECT_EQ(journal->with_prefix("rewrite.request").size(), 4u);
  // Only the case with the failing toast falls back to the voice bar; where the toast works, the
  // success is not shown twice.
  EXPECT_EQ(journal->with_prefix("bar.show_success").size(), 1u);
  // Four raised and lowered pairs in turn, so success, refusal, blank answer and toast failure
  // each give the busy mark back before the next case.
  EXPECT_EQ(onboarding->busy_marks(), (std::vector<bool>{true, false, true, false, true, false, true, false}));
}

}  // namespace
}  // namespace parlino::session
