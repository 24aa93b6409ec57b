// The voice bar's actions: their parsing and what each does in the controller's state.
#include "session/controller_fixture.h"

#include "core/uuid.h"
#include "voice_bar/actions.h"

namespace parlino::session {
namespace {

using namespace std::chrono_literals;
using test_support::ControllerTest;
namespace va = voice_bar::action;

// The table drives parse_action with a text and an optional card id. Accepted rows are checked by
// the position of the result in the action variant, so inserting or reordering alternatives shifts
// the numbers expected here.
TEST(VoiceBarActions, TextsAndCardIdsParseIntoTheirActions) {
  const auto uuid = Uuid::new_v4();
  struct Case {
    std::string text;
    std::optional<std::uint64_t> card;
    std::optional<std::size_t> index;  // none: refused
    std::string_view error = {};
  };
  // The same text can give two actions: "add-translation-target" yields 10, as "open-result" does,
  // when card 4 comes with it, and 14 without a card. A malformed task id or target is refused
  // with its own message, not as an unknown action.
  const std::vector<Case> cases{
      {"cancel", std::nullopt, 0},
      {"cancel-voice-finish:t-1", std::nullopt, 1},
      {"finish", std::nullopt, 2},
      {"retry-recording:" + uuid.to_string(), std::nullopt, 3},
      {"retry-recording:not-a-uuid", std::nullopt, std::nullopt, voice_bar::kInvalidRetryTask},
      {"retry-voice-finish", 4, 4},
      {"retry-insert", std::nullopt, std::nullopt, voice_bar::kMissingCardId},
      {"copy-result", 4, 6},
      {"undo-cancel", 4, 7},
      {"open-microphone-permission", std::nullopt, 8},
      {"open-accessibility-permission", std::nullopt, 9},
      {"open-result", 4, 10},
      {"open-account", std::nullopt, std::nullopt, voice_bar::kMissingCardId},
      {"add-translation-target", 4, 10},
      {"add-translation-target", std::nullopt, 14},
      {"open-sign-in", std::nullopt, 12},
      {"open-translation-settings", std::nullopt, 13},
      {"select-target:DE", std::nullopt, 15},
      {"select-target:klingon!", std::nullopt, std::nullopt, voice_bar::kInvalidTarget},
      {"start-update", std::nullopt, 16},
      {"dismiss-popup", 4, 17},
      {"launch", std::nullopt, std::nullopt, voice_bar::kUnknownAction},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = voice_bar::parse_action(c.text, c.card);
    if (!c.index) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->index(), *c.index);
  }
  // An index shows only which alternative was built, so these two look at what it carries: the id
  // survives the trip through text, and a settings action becomes the event to send. std::get
  // throws if another alternative is held.
  EXPECT_EQ(std::get<va::RetryRecording>(*voice_bar::parse_action("retry-recording:" + uuid.to_string(), {})).task_id,
            uuid);
  EXPECT_EQ(std::get<va::OpenCardSurface>(*voice_bar::parse_action("open-microphone-settings", 2)).event,
            voice_bar::kNavigateVoiceSettings);
}

class VoiceBarTest : public ControllerTest {
 protected:
  void act(voice_bar::VoiceBarAction action) {
    // The lambda is mutable so that the captured action can be moved on into the handler; it gives
    // its action away and is good for one call.
    await([a = std::move(action)](SessionController& controller) mutable {
      return controller.handle_voice_bar_action(std::move(a));
    });
  }
  // A hands-free dictation from a tap of the voice shortcut.
  void tap(std::uint64_t family) {
    // The qualified name reaches the base fixture's tap, where a plain call would recurse into
    // this one. The assertion below ends only this helper, so the test itself carries on after a
    // failure.
    ControllerTest::tap(family);
    ASSERT_TRUE(c->active());
  }
  // A failed dictation that the capsule offers for retry.
  RecordingAttempt failed_attempt(RecordingDestination destination = Dictation{}) {
    // The identity is dereferenced unchecked, so the session must have one cached; both tests that
    // use this call build() first. Taking over its revision makes the attempt belong to the
    // current account until a test changes that.
    auto identity = session->statistics_cached_identity();
    return RecordingAttempt{destination, Uuid::new_v4().to_string(), identity->identity, std::nullopt,
                            OutputSelection{}, identity->revision, false};
  }
};

TEST_F(VoiceBarTest, CancelLeavesAFinishInProgressToItsOwnCancel) {
  build();
  tap(1);
  finishing->running_ = true;
  act(va::Cancel{});
  EXPECT_TRUE(c->active());
  EXPECT_FALSE(c->cancel_undo_open());
  act(va::CancelVoiceFinish{"t-1"});
  EXPECT_TRUE(journal->contains("finish.cancel t-1"));
  finishing->running_ = false;
  act(va::Cancel{});
  EXPECT_TRUE(c->cancel_undo_open()) << "without a finish the capsule's close opens the undo window";
}

TEST_F(VoiceBarTest, FinishStopsTheRecordingWithTheVoiceBarAsItsEnd) {
  build();
  log::Capture capture;
  // Without a recording the finish ends as one log entry, which the capture must already be open
  // to catch. After the tap the same action reaches the finishing, with "voice_bar" as its source.
  act(va::Finish{});
  auto ignored = capture.with_message("voice stop input ignored without a recording");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].field("outcome")->to_string(), "ignored");
  tap(1);
  act(va::Finish{});
  EXPECT_TRUE(journal->contains("finish.finish voice_bar false"));
  EXPECT_FALSE(c->active());
}

TEST_F(VoiceBarTest, UndoOnTheUndoCardFinishesThePausedTakeAndElsewhereIsRejected) {
  build();
  tap(1);
  handle(keyboard::EscapePressed{kb_now()});
  const auto notice = c->cancel_undo_notice();
  ASSERT_TRUE(notice);
  log::Capture capture;
  // One above the undo card's id stands for some other card. The refusal must leave the window
  // open, because the next action still undoes with the right id.
  act(va::UndoCancel{*notice + 1});
  ASSERT_EQ(capture.with_message("undo clicked on a card that no longer owns the paused take").size(), 1u);
  EXPECT_TRUE(c->cancel_undo_open());
  act(va::UndoCancel{*notice});
  EXPECT_TRUE(journal->contains("finish.finish undo_cancel false"));
  EXPECT_FALSE(c->cancel_undo_open());
  EXPECT_EQ(capture.with_message("undo finalized the retained audio without reopening the microphone").size(), 1u);
}

TEST_F(VoiceBarTest, DismissingTheUndoCardDiscardsTheTakeAndAResultCardOnlyItsResult) {
  build();
  tap(1);
  handle(keyboard::EscapePressed{kb_now()});
  // Closing the undo card is counted like its window running out: no recording stays and the
  // cancel reason is "undo_expired".
  act(va::DismissPopup{*c->cancel_undo_notice()});
  EXPECT_FALSE(c->active());
  EXPECT_EQ(metrics->label_value("cancel_reason"), "undo_expired");

  const auto card = on([this](SessionController&) {
    return voice_bar->show_notice_card_replacing(voice_bar::kNoticeResult, "recognition_result");
  });
  // Clearing the journal leaves only the result card's entries to count, so a size of 1 after the
  // second dismissal shows that the repeat added none.
  journal->clear();
  act(va::DismissPopup{card});
  EXPECT_TRUE(journal->contains(fmt::format("finish.dismiss_result {}", card)));
  act(va::DismissPopup{card});
  EXPECT_EQ(journal->with_prefix("finish.dismiss_result").size(), 1u) << "a card that is gone drops nothing more";
}

TEST_F(VoiceBarTest, ARetryStartsOnlyTheCurrentAttemptOfTheSameAccount) {
  build();
  const auto attempt = failed_attempt();
  struct Case {
    std::string name;
    std::string requested;
    std::uint64_t revision;
    bool starts;
  };
  // The row that starts has to stay last: it leaves a recording active, and a refused row after it
  // would find one where it expects none.
  const std::vector<Case> cases{
      {"foreign task", Uuid::new_v4().to_string(), attempt.account_revision, false},
      {"account changed", attempt.recording_id, attempt.account_revision + 2, false},
      {"its own task", attempt.recording_id, attempt.account_revision, true},
  };
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.name);
    on([&](SessionController& controller) {
      SessionControllerTestApi(controller).retry_attempt() = attempt;
      // The stored attempt's revision is changed, not the session's. Two ahead of the cached one,
      // it no longer matches, and the retry is refused although the task id is right.
      SessionControllerTestApi(controller).retry_attempt()->account_revision = c_.revision;
      return 0;
    });
    log::Capture capture;
    act(va::RetryRecording{*Uuid::parse(c_.requested)});
    EXPECT_EQ(c->active().has_value(), c_.starts);
    if (!c_.starts) continue;
    EXPECT_TRUE(c->active()->hands_free) << "a retried recording is hands-free from the start";
    EXPECT_EQ(metrics->label_value("parent_task_id"), attempt.recording_id);
    EXPECT_EQ(capture.with_message("explicit re-recording linked to previous recording task").size(), 1u);
    EXPECT_TRUE(journal->contains("bar.show_hands_free Right Alt"));
  }
}

TEST_F(VoiceBarTest, AnAssistantRetryNeedsTheAssistantToAcceptAFollowUp) {
  build();
  const auto attempt = failed_attempt(AssistantRun{3});
  on([&](SessionController& controller) {
    SessionControllerTestApi(controller).retry_attempt() = attempt;
    return 0;
  });
  // No follow-up run is set up yet, so this is refused. The attempt stays stored, as the same id
  // starts a recording further down.
  act(va::RetryRecording{*Uuid::parse(attempt.recording_id)});
  EXPECT_FALSE(c->active()) << "refused follow-up";
  assistant->followup_run = 9;
  // The selection is filed under 3, the run of the failed question, while the new recording
  // belongs to run 9, which the assistant hands out.
  assistant->selections[3] = assistant::QuestionSelection{"Editor", "picked text"};
  act(va::RetryRecording{*Uuid::parse(attempt.recording_id)});
  ASSERT_TRUE(c->active());
  ASSERT_TRUE(c->active()->is_assistant());
  EXPECT_EQ(std::get<AssistantRun>(c->active()->destination).run_id, 9u);
  const auto calls = assistant->calls();
  EXPECT_NE(std::ranges::find(calls, "begin_followup_voice_with_selection picked text"), calls.end())
      << "the follow-up asks about the failed question's selection";
}

TEST_F(VoiceBarTest, ActionsAreDroppedWhileAForcedUpdateIsEngaged) {
  build();
  tap(1);
  // Engaged only after the tap, so that there is a recording the dropped actions could have ended.
  forced_update = true;
  act(va::Finish{});
  act(va::Cancel{});
  EXPECT_TRUE(c->active());
  EXPECT_TRUE(journal->with_prefix("finish.").empty());
  forced_update = false;
}

TEST_F(VoiceBarTest, FinishDuringAShortcutTryEndsTheTry) {
  build();
  // Onboarding and the controller are given the same run, "run-1". The finish then clears the
  // controller's target, hides the bar and publishes a single reset for that run.
  onboarding->target.emplace();
  onboarding->target->run_id = "run-1";
  on([](SessionController& controller) {
    SessionControllerTestApi(controller).shortcut_try_target() = "run-1";
    return 0;
  });
  act(va::Finish{});
  EXPECT_FALSE(c->shortcut_try_target());
  EXPECT_TRUE(journal->contains("bar.hide"));
  EXPECT_EQ(onboarding->published(), std::vector<std::string>{"run-1 shortcut_reset"});
}

TEST_F(VoiceBarTest, ResultCardsCopyAndInsertTheirText) {
  build();
  voice_bar->results[5] = voice_bar::CardResult{"s-1", "Hello."};
  // Not the current finish card: the card and its result go.
  act(va::CopyResult{5});
  EXPECT_TRUE(journal->contains("bar.dismiss_notice 5"));
  EXPECT_TRUE(journal->contains("finish.dismiss_result 5"));
  EXPECT_TRUE(journal->with_prefix("delivery.").empty());

  // As the current finish card, card 5 is told how the copy went: false while the clipboard fails,
  // then true. The text still comes from the entry set at the start.
  finishing->current_card = 5;
  delivery->fail_clipboard = true;
  journal->clear();
  act(va::CopyResult{5});
  EXPECT_TRUE(journal->contains("bar.copy_outcome 5 false"));
  delivery->fail_clipboard = false;
  act(va::CopyResult{5});
  EXPECT_TRUE(journal->contains("delivery.clipboard Hello."));
  EXPECT_TRUE(journal->contains("bar.copy_outcome 5 true"));

  journal->clear();
  {
    // The braces release the lock before the action runs, so that a target lookup within it can
    // take the same mutex.
    std::lock_guard lock(targets->m);
    targets->target.emplace();
    targets->target->executable_path = "/usr/bin/editor";
  }
  act(va::RetryInsert{5});
  EXPECT_TRUE(journal->contains("delivery.insert Hello. /usr/bin/editor"));
  EXPECT_TRUE(journal->contains("bar.dismiss_notice 5"));
  journal->clear();
  act(va::RetryInsert{6});
  EXPECT_TRUE(journal->entries().empty()) << "a card without a result does nothing";
}

TEST_F(VoiceBarTest, CardsOpenPermissionPagesAndViewsOfTheMainWindow) {
  shell::HeadlessShell shell({}, {});
  updates = std::make_shared<parlino::test::FakeUpdates>(journal);
  app = shell.app();
  build();
  act(va::OpenMicrophonePermission{});
  act(va::OpenAccessibilityPermission{});
  // Other events the shell recorded are filtered out; comparing whole vectors then also fixes the
  // order, microphone first.
  std::vector<nlohmann::json> kinds;
  for (auto& e : shell.events())
    if (e.event == "parlino:capsule-open-permission") kinds.push_back(e.payload);
  EXPECT_EQ(kinds, (std::vector<nlohmann::json>{"microphone", "accessibility"}));

  act(va::OpenSignIn{});
  EXPECT_TRUE(journal->contains("bar.open_surface parlino:open-sign-in"));
  EXPECT_TRUE(journal->contains("bar.hide"));
  act(va::AddTranslationTarget{});
  EXPECT_TRUE(journal->contains("bar.open_surface parlino:add-translation-favorite"));
  act(va::StartUpdate{});
  EXPECT_TRUE(journal->contains("updates.request_start"));
}

}  // namespace
}  // namespace parlino::session
