// Applying a finished voice through the controller on paused time: the stop makes the finish
// current, the test hands the controller a result and reads the neighbours' stand-ins, the task
// receipts the loopback account service received and the metrics.
#include <nlohmann/json.hpp>

#include "session/finish_fixture.h"

namespace parlino::session {
namespace {

using namespace std::chrono_literals;
using delivery::Delivered;
using delivery::DeliveryMethod;
using test_support::copy_of;
using test_support::FinishTest;
using StorageKind = Storage::Kind;


// The target used for the paste in these tests. Tests that need another window copy it and change
// the pid or the typable flag.
const context::TargetContext kEditor{"/usr/bin/editor", "AXTextArea", 7, 9, 42, true};

// A test calls stopped(), adjusts the fakes or `input`, passes finished(...) to apply(), and then
// reads the journal, the metrics and the receipts. The fakes must be set before apply(), which
// runs the delivery to its end.
class ApplyTest : public FinishTest {
 protected:
  ApplyTest() { targets->target = kEditor; }

  // For a test with one dictation. Tests with several rounds call build() once and then dictate()
  // for each round, so that the rounds share one controller.
  void stopped() {
    build();
    dictate();
  }
  // A dictation recorded for one second and stopped now: its finish is current.
  void dictate() {
    ASSERT_NO_FATAL_FAILURE(live());
    feed(16000);
    // Advancing by zero moves no time but lets the work that is already due run, so the samples
    // are taken in before the stop.
    run(rt::advance(0s));
    stop();
    ASSERT_TRUE(finisher->current());
    // Time is paused, so this equals the moment of the stop; expire_at() and the guard's deadline
    // count from it.
    sealed_at = rt::Clock::now();
    // A private copy of the finish's input, which a test may change without touching the one the
    // finisher holds for the retry.
    input.emplace(copy_of(*finisher->current()->retry->input));
    input->target = kEditor;
    metrics->set_delivery_evidence_supported(true);
    // Drops what the recording and the stop wrote, so later checks for an entry or its absence see
    // just the applying.
    journal->clear();
  }

  // Builds the update a finished voice would send. `text` always becomes the final text, but it
  // fills raw_text only when that is empty, and a has_text that is already true stays true. So ""
  // with raw_text "raw words" and has_text set keeps the raw words beside an empty final text.
  VoiceFinishUpdate finished(Storage storage, std::string text = "hello there", PreparedVoice prepared = {},
                             std::uint64_t audio_ms = 1000) {
    prepared.final_text = text;
    if (prepared.raw_text.empty()) prepared.raw_text = text;
    prepared.has_text = prepared.has_text || !text.empty();
    auto result = std::make_unique<VoiceFinishResult>();
    result->prepared = std::move(prepared);
    // Copies `input` as it is now: a change such as force_clipboard has to be made before
    // finished() is called.
    result->input = std::make_shared<const VoiceFinishInput>(copy_of(*input));
    result->audio_ms = audio_ms;
    result->storage = storage;
    return Finished{std::move(result)};
  }
  static PreparedVoice failed(VoiceFailure kind, std::string_view stage) {
    PreparedVoice p;
    p.failure = kind;
    p.failure_stage = stage;
    return p;
  }
  void apply(VoiceFinishUpdate update) {
    // The update owns its result through a unique_ptr and can't be copied; holding it by
    // shared_ptr keeps the lambda copyable.
    auto shared = std::make_shared<VoiceFinishUpdate>(std::move(update));
    await([this, shared](SessionController& controller) {
      return finisher->apply_voice_finish(controller, std::move(*shared));
    });
    // Lets follow-up work that is already due, such as sending the receipt, run before the test
    // reads its traces.
    run(rt::advance(0s));
  }
  // Moves to a moment counted from the stop, not from now, and then expires the finish.
  // `after_seal` must not lie in the past, or the advance would be negative.
  void expire_at(rt::Clock::duration after_seal) {
    run(rt::advance(sealed_at + after_seal - rt::Clock::now()));
    expire();
  }

  // "outcome verdict disposition" of every task receipt the account service received.
  std::vector<std::string> receipts() const {
    // Other requests to the same server are skipped. A missing outcome throws and fails the test,
    // while the two optional fields read as "-".
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (!r.target.ends_with("/receipt")) continue;
      auto body = nlohmann::json::parse(r.body);
      out.push_back(fmt::format("{} {} {}", body.at("outcome").get<std::string>(),
                                body.value("write_verdict", std::string("-")),
                                body.value("result_disposition", std::string("-"))));
    }
    return out;
  }
  std::string label(std::string_view name) const { return metrics->label_value(name).value_or("-"); }
  bool pasted() const { return journal->contains("delivery.paste_sent"); }
  // Matches the card of a result that came in time; the card of a late result is written as
  // late_voice_result and doesn't count here.
  bool card_offered() const { return !journal->with_prefix("bar.result_card recognition_result").empty(); }

  std::optional<VoiceFinishInput> input;
};

// One row of the table: what is stored and how the delivery answers, then every trace expected of
// it. `pasted` and `card` are separate because an unconfirmed paste has both.
struct DeliveryCase {
  const char* name;
  Storage storage;
  bool force_clipboard;
  delivery::DeliveryResult answer;
  const char* label;  // "outcome" and "delivery_method"
  const char* path;
  const char* receipt;
  bool pasted;
  bool card;
  const char* annotated;  // "-": no annotation
};
class DeliveryTableTest : public ApplyTest, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(DeliveryTableTest, TheOutcomeNamesTheLabelsTheReceiptAndWhatTheUserSees) {
  const auto& k = GetParam();
  stopped();
  delivery->voice_answer = k.answer;
  // Has to come before finished(), which takes its own copy of the input.
  input->force_clipboard = k.force_clipboard;
  apply(finished(k.storage));
  EXPECT_FALSE(finisher->current());
  EXPECT_EQ(label("outcome"), k.label);
  EXPECT_EQ(label("delivery_method"), k.label);
  EXPECT_EQ(label("delivery_path"), k.path);
  EXPECT_EQ(receipts(), std::vector<std::string>{k.receipt});
  EXPECT_EQ(pasted(), k.pasted);
  EXPECT_EQ(card_offered(), k.card);
  EXPECT_EQ(journal->with_prefix("db.annotate"),
            std::string_view(k.annotated) == "-" ? std::vector<std::string>{}
                                                  : std::vector<std::string>{fmt::format("db.annotate {} {}", id,
                                                                                         k.annotated)});
  // Narrower than `pasted`: an unconfirmed paste was sent and shows success, but it doesn't mark
  // the delivery as completed or schedule learning.
  const bool inserted = std::string_view(k.label) == "auto_insert";
  EXPECT_EQ(journal->with_prefix("bar.show_success").size(), k.pasted ? 1u : 0u) << "once, right after the paste";
  EXPECT_EQ(metrics->has_mark(diagnostics::Milestone::DeliveryCompleted), inserted);
  EXPECT_EQ(journal->with_prefix("learning.schedule").size(), inserted ? 1u : 0u) << "raw mode, with a target";
  // The transcript stays pending exactly when a card offers it, because the user may still have to
  // copy it from there.
  EXPECT_EQ(c->pending_transcript(), k.card ? std::optional<std::string>("hello there") : std::nullopt);
}

// The second member is the history claim, which a saved result needs before it may be pasted.
const Storage kClaimed{StorageKind::Saved, true};
// The second member says the paste went unconfirmed; false here means a confirmed insert.
const Delivered kInserted{DeliveryMethod::AutoInsert, false};
// Three rows keep the confirmed answer in the fake delivery although they expect no paste: the
// forced clipboard, the missing claim and the result held in memory. Their labels therefore can't
// come from that answer, but show that the paste was ruled out for the row's own reason.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, DeliveryTableTest,
    ::testing::Values(
        DeliveryCase{"confirmed paste", kClaimed, false, kInserted, "auto_insert", "direct",
                     "auto_insert_attempted confirmed auto_insert", true, false, "auto_insert"},
        DeliveryCase{"unconfirmed paste", kClaimed, false, Delivered{DeliveryMethod::AutoInsert, true},
                     "paste_unconfirmed", "paste_unconfirmed", "auto_insert_attempted unknown copy_card_offered", true,
                     true, "paste_unconfirmed"},
        DeliveryCase{"clipboard forced by the stop", kClaimed, true, kInserted, "clipboard", "clipboard_copy",
                     "copied not_attempted clipboard", false, false, "clipboard"},
        DeliveryCase{"saved without the claim", Storage{StorageKind::Saved, false}, false, kInserted, "manual_copy_required",
                     "manual_copy_required", "manual_copy_required not_attempted copy_card_offered", false, true, "-"},
        DeliveryCase{"memory only after a failed write", Storage{StorageKind::Memory}, false, kInserted,
                     "manual_copy_required", "manual_copy_required",
                     "manual_copy_required not_attempted copy_card_offered", false, true, "-"},
        DeliveryCase{"delivery error", kClaimed, false, fail("accessibility went away"), "manual_copy_required",
                     "manual_copy_required", "manual_copy_required not_attempted copy_card_offered", false, true,
                     "-"}),
    [](const auto& info) {
      // Test names may hold just letters, digits and underscores, so "confirmed paste" becomes
      // "confirmed_paste". Two rows whose names differ only in other characters would collide. The
      // cast is needed because isalnum is undefined for negative char values.
      std::string name = info.param.name;
      for (auto& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST_F(ApplyTest, ADeliveryErrorIsLoggedAndTurnsIntoTheCard) {
  stopped();
  delivery->voice_answer = fail("accessibility went away");
  // Installed before apply(), since it can't hold events logged before it exists.
  log::Capture logs;
  apply(finished(kClaimed));
  EXPECT_EQ(label("error_stage"), "delivery");
  bool logged = false;
  for (const auto& e : logs.events())
    if (asr::lease::test_support::field(e, "operation") == "voice_delivery" &&
        asr::lease::test_support::field(e, "error") == "accessibility went away")
      logged = true;
  EXPECT_TRUE(logged);
}

// What is waiting when the guard is asked. Each value sets up one condition and leaves the others
// passing, so a refusal can be put down to that condition.
enum class Waiting {
  Nothing,
  DeadlineReached,
  AccountChanged,
  Recording,
  ForcedUpdate,
  EngineKey,
  PageKey,
  BarAction,
  DeferredBarAction,
  CancelOfThisTask,
  CancelOfAnotherTask,
};
// The bool is the answer expected from the guard: true lets the paste go.
class GuardTest : public ApplyTest, public ::testing::WithParamInterface<std::pair<Waiting, bool>> {};

TEST_P(GuardTest, TheDispatchGuardRefusesOnEachOfItsConditionsAlone) {
  const auto [waiting, passes] = GetParam();
  stopped();
  auto deadline = sealed_at + kFinishExpiry;
  if (waiting == Waiting::Recording) {
    expire_at(30s);  // a recording starts only once no finish is current
    // The expiry has used up the first deadline. A fresh one keeps that condition passing, so the
    // refusal comes from the recording.
    deadline = rt::Clock::now() + kFinishExpiry;
  }
  switch (waiting) {
    case Waiting::Nothing: break;
    // Stops exactly on the deadline: reaching it already refuses, without a nanosecond beyond.
    case Waiting::DeadlineReached: run(rt::advance(deadline - rt::Clock::now())); break;
    case Waiting::AccountChanged:
      manager->advance_account_revision();
      manager->advance_account_revision();
      break;
    case Waiting::Recording:
      await([](SessionController& controller) {
        return controller.handle_keyboard_event(keyboard::VoiceDown{to_keyboard(rt::Clock::now())}, "ui_channel");
      });
      ASSERT_TRUE(c->active());
      break;
    case Waiting::ForcedUpdate: forced_update = true; break;
    // The event is sent but no run() follows, so it is still queued when the guard looks. The same
    // holds for the page's key and the bar's action below.
    case Waiting::EngineKey: keyboard->send(keyboard::VoiceDown{kb_now()}); break;
    case Waiting::PageKey: ui_keyboard->send(keyboard::VoiceDown{kb_now()}); break;
    case Waiting::BarAction: voice_bar->action_sender().send(voice_bar::action::Finish{}); break;
    case Waiting::DeferredBarAction: SessionControllerTestApi(*c).deferred_voice_bar_actions().push_back(voice_bar::action::Finish{}); break;
    // The cancel carries a task id: this dictation's id refuses, while another task's id in the
    // next case lets the guard pass.
    case Waiting::CancelOfThisTask: voice_bar->cancel->set(id); break;
    case Waiting::CancelOfAnotherTask: voice_bar->cancel->set(Uuid::new_v4().to_string()); break;
  }
  EXPECT_EQ(on([&](SessionController& controller) { return finisher->dispatch_guard(controller, deadline, *input)(); }),
            passes);
  // With the clock unchanged, a deadline one nanosecond later must pass. This proves that no other
  // condition was refusing.
  if (waiting == Waiting::DeadlineReached) {
    EXPECT_TRUE(on([&](SessionController& controller) {
      return finisher->dispatch_guard(controller, deadline + 1ns, *input)();
    })) << "only the deadline refused";
  }
}
INSTANTIATE_TEST_SUITE_P(Conditions, GuardTest,
                         ::testing::Values(std::pair{Waiting::Nothing, true},
                                           std::pair{Waiting::DeadlineReached, false},
                                           std::pair{Waiting::AccountChanged, false},
                                           std::pair{Waiting::Recording, false},
                                           std::pair{Waiting::ForcedUpdate, false},
                                           std::pair{Waiting::EngineKey, false},
                                           std::pair{Waiting::PageKey, false},
                                           std::pair{Waiting::BarAction, false},
                                           std::pair{Waiting::DeferredBarAction, false},
                                           std::pair{Waiting::CancelOfThisTask, false},
                                           std::pair{Waiting::CancelOfAnotherTask, true}));

TEST_F(ApplyTest, InputArrivingDuringTheDeliveryTurnsThePasteIntoTheCard) {
  stopped();
  // The key arrives after the delivery has begun, so a check made before the delivery can't see
  // it; the guard has to be asked again right before the paste.
  delivery->meanwhile = [this] { ui_keyboard->send(keyboard::VoiceDown{kb_now()}); };
  apply(finished(kClaimed));
  // The delivery was entered with the text and the target, so the missing paste comes from a
  // refusal inside it and not from a delivery that was skipped.
  EXPECT_TRUE(journal->contains("delivery.voice hello there /usr/bin/editor"));
  EXPECT_FALSE(pasted());
  EXPECT_TRUE(card_offered());
  EXPECT_EQ(label("outcome"), "manual_copy_required");
  EXPECT_EQ(receipts(), std::vector<std::string>{"manual_copy_required not_attempted copy_card_offered"});
}

TEST_F(ApplyTest, ACancelDuringTheDeliveryEndsTheFinishWithoutCardOrReceipt) {
  stopped();
  // Taken before apply(), because the finish is no longer current afterwards and its control
  // couldn't be reached through the finisher.
  auto control = finisher->current()->control;
  // Unlike other input, a cancel of this very task drops the result altogether: the bar is hidden
  // and there is neither a card nor a receipt.
  delivery->meanwhile = [this] { voice_bar->cancel->set(id); };
  apply(finished(kClaimed));
  EXPECT_FALSE(pasted());
  EXPECT_FALSE(card_offered());
  EXPECT_TRUE(journal->contains("bar.hide"));
  EXPECT_EQ(control->current(), WorkState::Cancelled);
  EXPECT_TRUE(receipts().empty());
}

TEST_F(ApplyTest, OnlyAnUnretainedResultPastesWithoutTheHistoryClaim) {
  shell::HeadlessShell shell({}, {});
  // The app has to be set before stopped(), which builds the controller.
  app = shell.app();
  stopped();
  // Stays false for both halves of the test: the unretained result is pasted in spite of it, and
  // the saved one is refused because of it.
  durability->claim_current = false;
  apply(finished(Storage{StorageKind::Unretained}));
  EXPECT_TRUE(pasted());
  EXPECT_TRUE(journal->with_prefix("db.annotate").empty());
  for (const auto& e : shell.events()) EXPECT_NE(e.event, "parlino:history-changed");
  EXPECT_EQ(receipts(), std::vector<std::string>{"auto_insert_attempted confirmed auto_insert"});

  // Forgets the first paste, which would otherwise make pasted() true for the second dictation as
  // well.
  journal->clear();
  ASSERT_NO_FATAL_FAILURE(dictate());
  // The storage still says claimed, but that was true when the result was saved. The refusal shows
  // that the claim is asked about again at the dispatch.
  apply(finished(kClaimed));
  EXPECT_TRUE(journal->contains("delivery.dispatch_refused")) << "the claim no longer holds";
  EXPECT_FALSE(pasted());
  EXPECT_TRUE(card_offered());
  bool changed = false;
  for (const auto& e : shell.events()) changed = changed || e.event == "parlino:history-changed";
  EXPECT_TRUE(changed) << "a saved result tells the pages";
}

// Our shortcut's keyboard grab leaves the target's window inactive for a moment after the keys are
// up: a finish-time capture that found no focused window is made again, within a bound; another
// failure is not waited on.
TEST_F(ApplyTest, AFinishTimeCaptureThatFoundNoFocusedWindowIsMadeAgain) {
  // `captures` counts every attempt, the first one included.
  struct Case {
    int failures;
    const char* kind;
    bool pastes;
    int captures;
  };
  build();
  // Three failures and a success make 4 captures. "no_focus" is a different failure and ends after
  // 1. With 1000 failures the retries run out after 101 captures, the first and 100 more, and the
  // card is offered.
  for (const auto& k : {Case{3, "external_focus_query_failed", true, 4}, Case{1, "no_focus", false, 1},
                        Case{1000, "external_focus_query_failed", false, 101}}) {
    SCOPED_TRACE(fmt::format("{} x {}", k.failures, k.kind));
    ASSERT_NO_FATAL_FAILURE(dictate());
    {
      // The block ends the lock before apply(), whose captures use the same fields. The counter is
      // reset after dictate(), so captures made while recording aren't counted.
      std::lock_guard lock(targets->m);
      targets->failures = k.failures;
      targets->failure_kind = k.kind;
      targets->captures = 0;
    }
    apply(finished(kClaimed));
    EXPECT_EQ(pasted(), k.pastes);
    EXPECT_EQ(card_offered(), !k.pastes);
    std::lock_guard lock(targets->m);
    EXPECT_EQ(targets->captures, k.captures);
    // Clears the failures left over from the last round, so they can't reach a later capture.
    targets->failures = 0;
  }
}

// The anchor is read twice, and the paste needs both readings to be equal. The second round
// differs in the caret alone, which is enough to turn the paste into the card.
TEST_F(ApplyTest, AChangedCaretAnchorStopsThePaste) {
  const context::VoiceInsertionAnchor first{5, 0, 7, 42, 9, 11};
  auto moved = first;
  moved.caret = 6;
  build();
  for (const auto& [second, pastes] : {std::pair{first, true}, std::pair{moved, false}}) {
    SCOPED_TRACE(pastes);
    ASSERT_NO_FATAL_FAILURE(dictate());
    targets->anchors = {first, second};
    apply(finished(kClaimed));
    EXPECT_EQ(pasted(), pastes);
    EXPECT_EQ(card_offered(), !pastes);
  }
}

TEST_F(ApplyTest, AShortRecordingWithoutSpeechGetsTheCapsuleNoticeALongerOneTheFailureCard) {
  build();
  // The bound is 1500 ms: 1499 gets the notice in the capsule and 1500 already gets the card. The
  // labels and the receipt are the same on both sides.
  for (const auto& [audio_ms, card] : {std::pair{1499u, false}, std::pair{1500u, true}}) {
    SCOPED_TRACE(audio_ms);
    ASSERT_NO_FATAL_FAILURE(dictate());
    apply(finished(Storage{StorageKind::Saved, false}, "", failed(VoiceFailure::NoSpeech, "recognize"), audio_ms));
    EXPECT_EQ(journal->contains("bar.card 7 no_speech"), card);
    EXPECT_EQ(finisher->failure_notice().has_value(), card);
    EXPECT_EQ(label("outcome"), "asr_failed");
    EXPECT_EQ(label("error_stage"), "recognize");
    EXPECT_EQ(label("failure_kind"), "no_speech");
    EXPECT_FALSE(journal->contains("delivery.voice hello there /usr/bin/editor"));
  }
  // The server keeps its requests over both rounds, hence two receipts.
  EXPECT_EQ(receipts(), (std::vector<std::string>{"failed not_attempted none", "failed not_attempted none"}));
}

TEST_F(ApplyTest, ACleanupFailureKeepsTheRawTranscriptForTheRetry) {
  stopped();
  // has_text is set by hand because finished() gets an empty final text here and would leave it
  // false.
  PreparedVoice p;
  p.raw_text = "raw words";
  p.has_text = true;
  p.cleanup_failure = VoiceFailure::CleanupFailed;
  apply(finished(Storage{StorageKind::Saved, false}, "", p));
  ASSERT_TRUE(finisher->failure_notice());
  EXPECT_TRUE(journal->contains("bar.card 7 cleanup_failed"));
  EXPECT_EQ(finisher->failure_notice()->prompt.kept, "transcript");
  ASSERT_TRUE(finisher->failure_notice()->retry);
  // The retry carries the raw words, so it can start from the text without the recording being
  // recognized again.
  EXPECT_EQ(finisher->failure_notice()->retry->text, "raw words");
  EXPECT_EQ(receipts(), std::vector<std::string>{"failed not_attempted none"});
}

TEST(KeptAfterAudioReportTest, AudioReportsOnlyEverAddWhatWasKept) {
  struct Case {
    std::string_view kept;
    bool audio_saved;
    bool retry;
    std::optional<std::string_view> next;
  };
  // The second column says whether the audio was saved, the third whether a retry is held. Saved
  // audio turns "transcript" into "both" and leaves "both" alone; the other values become "audio".
  // Without saved audio, a kept transcript or audio gives nullopt, meaning no change, while the
  // remaining values become "memory" with a retry and "unsaved" without one.
  const Case cases[] = {
      {"transcript", true, false, "both"}, {"both", true, false, "both"},      {"unsaved", true, false, "audio"},
      {"none", true, true, "audio"},       {"memory", true, true, "audio"},    {"transcript", false, true, std::nullopt},
      {"both", false, true, std::nullopt}, {"audio", false, true, std::nullopt}, {"none", false, true, "memory"},
      {"unsaved", false, true, "memory"},  {"none", false, false, "unsaved"}, {"memory", false, false, "unsaved"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(kept_after_audio_report(k.kept, k.audio_saved, k.retry), k.next)
        << k.kept << " " << k.audio_saved << " " << k.retry;
}

TEST_F(ApplyTest, AnAudioReportRefreshesOnlyTheFailureCardOfItsOwnTaskAndRevision) {
  stopped();
  apply(finished(Storage{StorageKind::Saved, false}, "", failed(VoiceFailure::Timeout, "recognize")));
  ASSERT_TRUE(finisher->failure_notice());
  // Remembered before the reports, to show that foreign reports leave the prompt alone and that
  // the matching one updates this same card.
  const auto notice = finisher->failure_notice()->notice_id;
  const auto kept = finisher->failure_notice()->prompt.kept;
  // The card got its prompt when it was shown.
  EXPECT_EQ(journal->with_prefix("bar.update_failure").size(), 1u);
  // The first report names another task and the second another account revision. Each is wrong in
  // one point only, so both checks are needed to keep the count at 1.
  apply(AudioStored{Uuid::new_v4().to_string(), input->account_revision, true});
  apply(AudioStored{id, input->account_revision + 2, true});
  EXPECT_EQ(journal->with_prefix("bar.update_failure").size(), 1u);
  EXPECT_EQ(finisher->failure_notice()->prompt.kept, kept);
  // With both the task and the revision right, the card is updated in place to say that the audio
  // was kept.
  apply(AudioStored{id, input->account_revision, true});
  EXPECT_TRUE(journal->contains(fmt::format("bar.update_failure {} audio", notice)));
  EXPECT_EQ(finisher->failure_notice()->prompt.kept, "audio");
}

TEST_F(ApplyTest, ALateResultIsOfferedOnACardUntilSixtySeconds) {
  stopped();
  expire_at(30s);
  ASSERT_TRUE(finisher->late());
  // Read before the result is applied, since the late finish is gone afterwards.
  const auto timeout_card = *finisher->late()->card;
  // The result comes 30 + 15 = 45 seconds after the stop, inside the sixty seconds. Its card takes
  // the place of the time-out card, so the user doesn't see both.
  run(rt::advance(15s));
  apply(finished(kClaimed));
  EXPECT_FALSE(finisher->late());
  EXPECT_FALSE(pasted()) << "a late result is never pasted";
  EXPECT_TRUE(journal->contains(fmt::format("bar.result_card late_voice_result hello there replaces={}", timeout_card)));
  EXPECT_EQ(label("outcome"), "late_result_card");
  EXPECT_TRUE(metrics->has_mark(diagnostics::Milestone::LateResult));
  EXPECT_FALSE(finisher->failure_notice()) << "the time-out card is forgotten";
  EXPECT_EQ(receipts(), std::vector<std::string>{"manual_copy_required not_attempted copy_card_offered"});
}

TEST_F(ApplyTest, ALateResultAtSixtySecondsOrDuringANewRecordingGetsNoCard) {
  stopped();
  expire_at(30s);
  // 30 + 30 is exactly sixty seconds, and that is already too late for a card.
  run(rt::advance(30s));
  apply(finished(kClaimed));
  EXPECT_TRUE(journal->with_prefix("bar.result_card").empty());
  EXPECT_FALSE(metrics->has_mark(diagnostics::Milestone::LateResult));

  ASSERT_NO_FATAL_FAILURE(dictate());
  // No time passes after these thirty seconds, so here the missing card is due to the new
  // recording and not to the limit.
  expire_at(30s);
  await([](SessionController& controller) {
    return controller.handle_keyboard_event(keyboard::VoiceDown{to_keyboard(rt::Clock::now())}, "ui_channel");
  });
  ASSERT_TRUE(c->active());
  apply(finished(kClaimed));
  EXPECT_TRUE(journal->with_prefix("bar.result_card").empty());
  EXPECT_EQ(label("outcome"), "background_saved");
}

TEST_F(ApplyTest, AnOutputVersionIsRecordedOnlyWhileTheIdentityHolds) {
  build();
  const auto recording = Uuid::new_v4().to_string();
  // Creates the history row that an output version belongs to; the query below joins through it.
  ASSERT_TRUE(store->finalize_session(recording, "raw words", "Clean words.", "editor", "manual_copy_required",
                                      "completed"));
  const auto identity = session->statistics_cached_identity().value();
  // The save is started on the controller's task but joined outside it, so the controller isn't
  // held up while the store works.
  auto save = [&](std::uint64_t revision) {
    auto handle = on([&](SessionController&) {
      return save_output_version_at_revision(finisher->services(), recording, identity.identity, revision,
                                             OutputSelection{OutputMode::SmartCleanup, std::nullopt, std::nullopt},
                                             "raw words", "Clean words.");
    });
    return run(handle.join()).value();
  };
  // Reads the database itself instead of trusting the returned value. The recording's id serves as
  // both the session id and the task id.
  auto versions = [&] {
    auto connection = store->connect().value();
    auto count = connection
                     .prepare("SELECT COUNT(*) FROM history_output_versions v JOIN history h ON h.id = v.history_id "
                              "WHERE h.session_id=?1 AND v.task_id=?1 AND v.output_mode='smart_cleanup'")
                     .value();
    EXPECT_TRUE(count.bind_all(recording));
    EXPECT_TRUE(count.step().value());
    return count.int64(0).value();
  };
  // The stale revision goes first: with no version written yet, a count of 0 proves that the
  // refused save left nothing behind.
  auto changed = save(identity.revision + 2);
  ASSERT_FALSE(changed);
  const auto* message = changed.error().find<locale::LocalizedMessage>();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->id(), "native.auth.accountChanged");
  EXPECT_EQ(versions(), 0);
  EXPECT_TRUE(save(identity.revision));
  EXPECT_EQ(versions(), 1);
}

TEST(DeliveryWriteVerdictTest, TheVerdictFollowsWhatTheDeliveryProved) {
  using asr::lease::task_receipts::WriteVerdict;
  struct Case {
    DeliveryMethod method;
    bool unconfirmed;
    std::optional<std::string> insert_verify;
    std::optional<std::string> delivery_reason;
    bool paste_sent;
    WriteVerdict verdict;
  };
  // Row by row: an unconfirmed paste is unknown even when the text was found; a found text
  // confirms the insert; without that evidence it stays unknown. A failed paste is failed although
  // the clipboard took over. In the last two rows the mark of a sent paste separates unknown from
  // not attempted.
  const Case cases[] = {
      {DeliveryMethod::AutoInsert, true, "found", std::nullopt, true, WriteVerdict::Unknown},
      {DeliveryMethod::AutoInsert, false, "found", std::nullopt, true, WriteVerdict::Confirmed},
      {DeliveryMethod::AutoInsert, false, std::nullopt, std::nullopt, true, WriteVerdict::Unknown},
      {DeliveryMethod::Clipboard, false, std::nullopt, "paste_failed", true, WriteVerdict::Failed},
      {DeliveryMethod::ManualCopyRequired, false, std::nullopt, std::nullopt, true, WriteVerdict::Unknown},
      {DeliveryMethod::ManualCopyRequired, false, std::nullopt, "guard_rejected", false, WriteVerdict::NotAttempted},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& k = cases[i];
    // A new record for each row, so the labels and the mark of one case can't affect the next.
    auto record = std::make_shared<parlino::test::RecordingSessionMetrics>();
    diagnostics::SharedSessionMetrics metrics(record);
    if (k.insert_verify) metrics.label("insert_verify", *k.insert_verify);
    if (k.delivery_reason) metrics.label("delivery_reason", *k.delivery_reason);
    if (k.paste_sent) metrics.mark(diagnostics::Milestone::PasteSent, rt::Clock::time_point{});
    EXPECT_EQ(delivery_write_verdict(k.method, k.unconfirmed, metrics), k.verdict) << i;
  }
}

TEST(ResolveFinishTargetTest, OurOwnWindowAtTheFinishFallsBackToAnInsertableStartTarget) {
  auto journal = std::make_shared<parlino::test::Journal>();
  parlino::test::FakeTargetCapture targets;
  parlino::test::FakeDelivery engine(journal);
  auto own = kEditor;
  // The pid is what makes this window our own; `button` below is equally untypable but keeps the
  // editor's pid.
  own.pid = parlino::test::FakeTargetCapture::kOwnPid;
  own.typable = false;
  auto button = kEditor;
  button.typable = false;
  EXPECT_EQ(resolve_finish_delivery_target(targets, engine, kEditor, std::nullopt), kEditor);
  EXPECT_EQ(resolve_finish_delivery_target(targets, engine, own, kEditor), kEditor);
  // Falling back needs a start target that can take text. A button can't, so there is no target at
  // all.
  EXPECT_EQ(resolve_finish_delivery_target(targets, engine, own, button), std::nullopt);
  EXPECT_EQ(resolve_finish_delivery_target(targets, engine, button, kEditor), std::nullopt) << "another application";
  log::Capture logs;
  // A failed capture doesn't fall back to the start target, however usable that is: nothing is
  // known about the window now in front. The failure is logged with its site.
  EXPECT_EQ(resolve_finish_delivery_target(targets, engine, fail("no focused element"), kEditor), std::nullopt);
  ASSERT_FALSE(logs.events().empty());
  EXPECT_EQ(asr::lease::test_support::field(logs.events().back(), "error_site"), "finish_target_capture");
}

TEST(ApplyProductivitySelectionTest, TheProfileDecidesOnlyANonTranslatingMode) {
  const productivity::CleanupProfile raw{.message_style = productivity::MessageStyle::Formal,
                                         .cleanup_mode = productivity::CleanupMode::Raw,
                                         .custom_cleanup_prompt = ""};
  // Same style and prompt as `raw`, so the two profiles differ in the cleanup mode alone.
  auto custom = raw;
  custom.cleanup_mode = productivity::CleanupMode::Custom;
  OutputSelection selection{OutputMode::Raw, std::nullopt, std::nullopt};
  apply_productivity_selection(selection, custom);
  EXPECT_EQ(selection.mode, OutputMode::SmartCleanup);
  // Applied to the selection the custom profile has just changed, which shows that the mode goes
  // back to raw and isn't merely left as it began.
  apply_productivity_selection(selection, raw);
  EXPECT_EQ(selection.mode, OutputMode::Raw);
  EXPECT_EQ(selection.cleanup_profile, raw);
  // A translating mode is the user's choice for this dictation and stays as it is; the profile is
  // still attached to the selection.
  OutputSelection translating{OutputMode::RawTranslate, "de", std::nullopt};
  apply_productivity_selection(translating, custom);
  EXPECT_EQ(translating.mode, OutputMode::RawTranslate);
  EXPECT_EQ(translating.cleanup_profile, custom);
}

}  // namespace
}  // namespace parlino::session
