// The assistant shortcut and the selection an assistant practice asks the onboarding page for.
#include <unistd.h>

#include "context/selection.h"
#include "session/controller_fixture.h"

namespace parlino::session {
namespace {

using namespace std::chrono_literals;
using test_support::ControllerTest;
using Kind = platform::hotkey::ShortcutKind;
using Capture = assistant::SelectionCapture;

// Sends shortcut events into the session controller and checks how a press becomes an assistant
// question: which card opens, what the recording targets, and which reasons reach the log. Events
// go in through handle(), and the results are read back from c->active(), the assistant fake and
// the log capture. Selection reads finish in the background, after the card is open, so settled()
// must be waited for before their results are checked. One test calls
// resolve_assistant_selection() directly, and the last one plays the onboarding page's side of a
// practice question while moving the clock by hand.
class AssistantShortcutTest : public ControllerTest {
 protected:
  // The engine resolved press `family` as the assistant shortcut.
  void resolve_assistant(std::uint64_t family, keyboard::Instant started) {
    // The press and the family get the same number, as in the pressed(1, 1, ...) calls below.
    // Resolving number 1 therefore converts the warm-up of press 1, while a new number counts as
    // another press.
    handle(keyboard::Resolved{decision(family, family, started, kb_now(), Kind::Assistant)});
  }
  // Reasons of the assistant shortcut's keyboard-entry records, apart from "received".
  static std::vector<std::string> reasons(const log::Capture& capture) {
    std::vector<std::string> out;
    // Other shortcut events log the same message, so the event name is checked too: the VoiceDown
    // of a dictation must not appear. Each entry reads "outcome reason", in the order logged.
    for (auto& e : capture.with_message("shortcut input reached the session controller"))
      if (e.field("keyboard_event")->to_string() == "assistant_down" &&
          e.field("keyboard_outcome")->to_string() != "received")
        out.push_back(e.field("keyboard_outcome")->to_string() + " " + e.field("keyboard_reason")->to_string());
    return out;
  }
  // Only valid while an assistant question is active: std::get throws for another destination, and
  // a null active() would be dereferenced. Check is_assistant() first.
  std::uint64_t active_run() const { return std::get<AssistantRun>(c->active()->destination).run_id; }
  // Waits (bounded) for the background selection reads to settle into the assistant.
  std::size_t settled(std::size_t expected) {
    // Gives up after 500 sleeps of 10 ms, about 5 seconds. The lock is dropped before each sleep,
    // otherwise the background reads could not store their results. On a timeout the smaller count
    // is returned, so the caller's comparison fails with the real number.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(assistant->m);
        if (assistant->settled.size() >= expected) return assistant->settled.size();
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(assistant->m);
    return assistant->settled.size();
  }
  static onboarding::PracticeTarget practice() {
    onboarding::PracticeTarget t;
    // This id comes back in the payload of the page event and at the start of each published
    // failure.
    t.run_id = "run-1";
    t.requires_selection = true;
    t.phase = onboarding::PracticePhase::Practice;
    t.kind = onboarding::PracticeKind::Assistant;
    return t;
  }
};

TEST_F(AssistantShortcutTest, TheCardOpensForTheFocusedApplicationAndTheRecordingStartsWithoutWaitingForItsSelection) {
  // The own target carries the process id of the running test, while the two others have made-up
  // ones. It ends in true just as the editor does, yet its card must still say no_insert.
  const context::TargetContext own{"/usr/bin/parlino", "AXTextArea", 3, 3, static_cast<std::uint32_t>(::getpid()), true};
  const context::TargetContext editor{"/usr/bin/editor", "AXTextArea", 7, 9, 42, true};
  context::TargetContext viewer{"/opt/viewer.bin", "AXStaticText", 8, 10, 43, false};
  struct Case {
    std::optional<context::TargetContext> target;
    const char* opened;
    bool recording_target;
  };
  build();
  targets->selection = {context::SelectionCapture::Kind::Selected, "Hello", std::nullopt};
  for (const auto& [target, opened, recording_target] :
       {Case{own, "open empty - no_insert no_replacement", false},
        Case{std::nullopt, "open not_captured - no_insert no_replacement", false},
        Case{editor, "open awaiting insert", true}, Case{viewer, "open awaiting no_insert", true}}) {
    SCOPED_TRACE(opened);
    {
      std::lock_guard lock(targets->m);
      targets->target = target;
    }
    // The count before the press is the index of the first call this press makes, so calls left by
    // earlier cases do not matter. If nothing was opened, at() throws and the test fails.
    const auto calls = assistant->calls().size();
    handle(keyboard::AssistantDown{kb_now()});
    ASSERT_TRUE(c->active());
    ASSERT_TRUE(c->active()->is_assistant());
    EXPECT_EQ(assistant->calls().at(calls), opened);
    EXPECT_EQ(c->active()->target.has_value(), recording_target);
    // The session is ended before the next case, because a press during a running question would
    // be ignored or would stop it instead of opening a card.
    on([](SessionController& controller) {
      controller.cancel_active_session("user_cancel");
      return 0;
    });
  }
  // Four presses give two results, since only the editor and the viewer have a selection to read.
  // settled() locks assistant->m itself, so it has to run before the lock below is taken.
  ASSERT_EQ(settled(2), 2u);
  std::lock_guard lock(assistant->m);
  EXPECT_EQ(assistant->settled[0].app, "editor");
  EXPECT_EQ(assistant->settled[1].app, "viewer");
  EXPECT_EQ(assistant->settled[1].selection, (Capture{Capture::Kind::Text, "Hello"}));
  std::lock_guard read_lock(targets->m);
  EXPECT_EQ(targets->selection_reads, 2) << "the own window and a missing target read no selection";
}

TEST_F(AssistantShortcutTest, ASecondPressStopsAHandsFreeQuestionAndIsIgnoredWhileHeldOrDuringADictation) {
  build();
  log::Capture capture;
  // Press, resolution as the assistant (the warm-up becomes the question), second press while held.
  const auto at = kb_now();
  handle(pressed(1, 1, at, Kind::Assistant));
  ASSERT_TRUE(c->active());
  // Same number and start time as the press above, so the running warm-up is converted and no
  // second session starts.
  resolve_assistant(1, at);
  ASSERT_TRUE(c->active()->is_assistant());
  EXPECT_EQ(active_run(), 100u);
  // Press 1 has not been released yet, so press 2 changes nothing. The same call with number 3
  // further down stops the question, because by then it is hands-free.
  resolve_assistant(2, kb_now());
  EXPECT_TRUE(c->active());
  // The release makes it hands-free; the next press stops it.
  {
    std::lock_guard lock(keyboard->script->m);
    // The scripted decision for the release of press 1 is stored before the release is sent.
    // insert_or_assign also replaces a decision already kept under that number.
    keyboard->script->releases.insert_or_assign(1, decision(1, 1, at, at, Kind::Assistant));
  }
  handle(released(1, 1, at, kb_now(), Kind::Assistant));
  ASSERT_TRUE(c->active() && c->active()->hands_free);
  resolve_assistant(3, kb_now());
  EXPECT_FALSE(c->active());
  EXPECT_TRUE(journal->contains("finish.finish assistant_shortcut false"));

  // A live dictation keeps its mode.
  await([this](SessionController& controller) {
    return controller.handle_keyboard_event(keyboard::VoiceDown{kb_now()}, "ui_channel");
  });
  ASSERT_TRUE(c->active());
  resolve_assistant(4, kb_now());
  EXPECT_FALSE(c->active()->is_assistant());
  // One entry for each of the four resolve_assistant() calls, in order: 1 converts, 2 is ignored,
  // 3 stops and 4 meets the dictation.
  EXPECT_EQ(reasons(capture), (std::vector<std::string>{"accepted assistant_resolved_before_asr",
                                                        "ignored already_recording", "accepted stop_recording",
                                                        "ignored mode_locked"}));
}

TEST_F(AssistantShortcutTest, ARefusedCardStartsNothingAndCancelsAConvertedDictation) {
  build();
  log::Capture capture;
  assistant->refuse_open = true;
  handle(keyboard::AssistantDown{kb_now()});
  EXPECT_FALSE(c->active());
  // Signed out after the press started its warm-up: the assistant refuses the card.
  assistant->refuse_open = false;
  // The press is handled while cards are still accepted, so a session exists when the refusal
  // comes. Turning the refusal on earlier would not show that the conversion cancels it.
  const auto at = kb_now();
  handle(pressed(1, 1, at, Kind::Assistant));
  ASSERT_TRUE(c->active());
  ASSERT_TRUE(run(session->clear_local_session()));
  assistant->refuse_open = true;
  resolve_assistant(1, at);
  EXPECT_FALSE(c->active());
  EXPECT_EQ(metrics->label_value("cancel_reason"), "assistant_conversion_failure");
  // The first entry comes from the direct press, the second from the failed conversion. Both give
  // the same reason, though only the second had a session to cancel.
  EXPECT_EQ(reasons(capture),
            (std::vector<std::string>{"rejected assistant_open_failed", "rejected assistant_open_failed"}));
  EXPECT_EQ(capture.with_message("failed to open Assistant Window").size(), 2u);
}

TEST_F(AssistantShortcutTest, TheSelectionIsCutToEightThousandCharactersAndATargetChangeWins) {
  std::string long_text;
  for (int i = 0; i < 5000; ++i) long_text += "\xC3\xA9" "a";  // 10,000 characters, 15,000 bytes
  const context::SelectedTargetProof proof{"field", long_text, 0, 10000};
  using K = context::SelectionCapture::Kind;
  struct Case {
    context::SelectionCapture read;
    bool same;
    Capture selection;
    bool replacement;
    const char* outcome;
  };
  std::string cut;
  // 4,000 pairs are 8,000 characters but 12,000 bytes. The two-byte letter makes a cut counted in
  // bytes give a different, shorter text, so the comparison would fail.
  for (int i = 0; i < 4000; ++i) cut += "\xC3\xA9" "a";
  parlino::test::FakeTargetCapture fake;
  const context::TargetContext target{"/usr/bin/editor", "AXTextArea", 7, 9, 42, true};
  // A replacement needs both the proof and an unchanged target: the second case lacks the proof,
  // and the third has it but the target changed. The last three cases have nothing to replace.
  for (const auto& c : {Case{{K::Selected, long_text, proof}, true, {Capture::Kind::Text, cut}, true, "selected:focused"},
                        Case{{K::Selected, "short", std::nullopt}, true, {Capture::Kind::Text, "short"}, false,
                             "selected:focused"},
                        Case{{K::Selected, long_text, proof}, false, {Capture::Kind::Unavailable, "target-changed"},
                             false, "target-changed"},
                        Case{{K::NoSelection, {}, {}}, true, {Capture::Kind::Empty, {}}, false, "no-selection"},
                        Case{{K::RejectedSensitive, {}, {}}, true, {Capture::Kind::Unavailable, "sensitive"}, false,
                             "rejected-sensitive"},
                        Case{{K::ProviderFailure, {}, {}}, true, {Capture::Kind::Unavailable, "provider-error"}, false,
                             "provider-failure:automation"}}) {
    SCOPED_TRACE(c.outcome);
    fake.selection = c.read;
    fake.same = c.same;
    // A fresh capture for each case, made before the call, so the single expected record belongs
    // to this case.
    log::Capture capture;
    auto resolved = resolve_assistant_selection(fake, target);
    EXPECT_EQ(resolved.selection, c.selection);
    ASSERT_EQ(resolved.replacement.has_value(), c.replacement);
    if (c.replacement) {
      // Only the selection is cut. The replacement keeps all 10,000 characters, matching the range
      // in the proof.
      EXPECT_EQ(resolved.replacement->text, long_text);
    }
    auto logged = capture.with_message("Assistant selection resolution completed");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].field("selection_outcome")->to_string(), c.outcome);
  }
}

TEST_F(AssistantShortcutTest, APracticeQuestionAsksThePageForItsSelection) {
  shell::ShellConfig config;
  config.windows.emplace_back().label = "main";
  shell::HeadlessShell shell(std::move(config), {});
  ASSERT_TRUE(shell.start());
  onboarding->target = practice();
  app = shell.app();
  build();

  // The page answers: the card opens for the practice sentence.
  auto press = runtime->spawn(c->handle_assistant_hotkey(std::nullopt, rt::Clock::now(), "ui_channel"));
  run(rt::advance(0s));
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].event, kOnboardingSelectionRequestEvent);
  EXPECT_EQ(shell.events()[0].target, "main");
  EXPECT_EQ(shell.events()[0].payload["run_id"], "run-1");
  EXPECT_EQ(shell.events()[0].payload["request_id"].get<std::string>().size(), 36u);
  ASSERT_TRUE(onboarding->answer_selection("The quick brown fox."));
  ASSERT_TRUE(run(press.join()));
  ASSERT_TRUE(c->active());
  const auto calls = assistant->calls();
  ASSERT_GE(calls.size(), 2u);
  // The last two calls show the order: the card is opened with the page's sentence first, then the
  // recording is attached to run 100. The size check above keeps the index from wrapping below
  // zero.
  EXPECT_EQ(calls[calls.size() - 2], "open text:The quick brown fox. Parlino no_insert no_replacement");
  EXPECT_EQ(calls.back(), "attach_voice_parent_task 100 " + c->active()->recording_id);
  on([](SessionController& controller) {
    controller.cancel_active_session("user_cancel");
    return 0;
  });

  // A second request fails the first waiter at once; no answer within 250 ms fails the second.
  auto first = runtime->spawn(c->onboarding_assistant_selection(practice()));
  // Lets the first request register before the second is spawned; otherwise there would be no
  // waiter to replace.
  run(rt::advance(0s));
  auto second = runtime->spawn(c->onboarding_assistant_selection(practice()));
  run(rt::advance(0s));
  EXPECT_EQ(run(first.join())->kind, PracticeSelection::Kind::Failed);
  // 249 ms plus 1 ms checks both sides of the 250 ms limit: the request is still open just before
  // it and has failed once it is reached.
  run(rt::advance(249ms));
  EXPECT_TRUE(onboarding->selection_request.has_value()) << "still waiting";
  run(rt::advance(1ms));
  EXPECT_EQ(run(second.join())->kind, PracticeSelection::Kind::Failed);
  // One failure for the replaced waiter and one for the timeout. The answered request published
  // none.
  EXPECT_EQ(onboarding->published(), (std::vector<std::string>{"run-1 failed onboarding.course.assistantNeedSelection",
                                                               "run-1 failed onboarding.course.assistantNeedSelection"}));
}

}  // namespace
}  // namespace parlino::session
