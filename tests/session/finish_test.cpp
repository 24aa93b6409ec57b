// The stop of a dictation and its voice-finish task, through the controller on paused time with the
// neighbours' stand-ins.
#include "session/finish_fixture.h"

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "history/store_durability.h"
#include "support/inert_neighbours.h"
#include "shell/headless/headless_shell.h"
#include "tray/termination.h"

namespace parlino::session {
namespace {

using namespace std::chrono_literals;
using test_support::FinishTest;

// Two rules meet here. An empty or all-zero capture fails whether or not a speech task exists,
// while a failure noted earlier counts for a capture with sound just when there is no speech task
// to give a better answer. The rows also fix which failure wins: a missing microphone outranks
// NoAudio, but NoSpeech gives way to SilentAudio.
TEST(CaptureFailureAtStopTest, EmptyAndAllZeroCapturesAreFailuresUnlessAnotherIsKnown) {
  const Samples none;
  // At 16000 samples a second this is 30 s of digital silence.
  const Samples zeros(480000, 0);
  Samples one = zeros;
  // A single sample of value 1, in the middle, is enough to make the capture count as sound. A
  // check that looked at the start or end alone, or applied a loudness threshold, would fail the
  // rows that use it.
  one[240000] = 1;
  const StopFailure microphone{VoiceFailure::MicrophoneUnavailable, kPhaseStreaming};
  const StopFailure no_speech{VoiceFailure::NoSpeech, kPhaseStreaming};
  struct Case {
    const Samples* samples;
    std::optional<StopFailure> preset;
    bool speech_task;
    std::optional<VoiceFailure> expected;
  };
  const Case cases[] = {
      {&none, std::nullopt, true, VoiceFailure::NoAudio},
      {&zeros, std::nullopt, true, VoiceFailure::SilentAudio},
      {&one, std::nullopt, true, std::nullopt},
      {&none, microphone, false, VoiceFailure::MicrophoneUnavailable},
      {&one, microphone, false, VoiceFailure::MicrophoneUnavailable},
      {&one, microphone, true, std::nullopt},
      {&one, no_speech, false, VoiceFailure::NoSpeech},
      {&one, no_speech, true, std::nullopt},
      {&zeros, no_speech, false, VoiceFailure::SilentAudio},
  };
  for (const auto& c : cases)
    EXPECT_EQ(capture_failure_at_stop(*c.samples, c.preset, c.speech_task), c.expected)
        << c.samples->size() << " " << c.speech_task;
  // The length is cut to whole milliseconds, not rounded: 15999 samples last 999.94 ms and give
  // 999.
  EXPECT_EQ(audio_ms_of(16000), 1000u);
  EXPECT_EQ(audio_ms_of(15999), 999u);
}

// `recording_kept` stands for two things that must agree after the stop: the recording is still
// active and the undo card is still open.
struct UndoCase {
  const char* reason;
  bool recording_kept;
  const char* outcome;
};
class UndoStopTest : public FinishTest, public ::testing::WithParamInterface<UndoCase> {};

// Cancelling a live recording leaves it active behind an open undo card. A stop from the voice bar
// must then change nothing, whereas the shortcut makes the cancel final. In neither case may a
// finish start, because the user has thrown the dictation away.
TEST_P(UndoStopTest, TheCancelUndoCardDecidesWhatAStopDoes) {
  const auto& k = GetParam();
  build();
  live();
  on([](SessionController& controller) {
    controller.cancel_user_recording(1);
    return 0;
  });
  ASSERT_TRUE(c->cancel_undo_open());
  // Created after the cancel, so that the outcome searched for below comes from the stop.
  log::Capture logs;
  stop(k.reason);
  EXPECT_EQ(c->active().has_value(), k.recording_kept);
  EXPECT_EQ(c->cancel_undo_open(), k.recording_kept);
  EXPECT_FALSE(finisher->running());
  bool logged = false;
  for (const auto& e : logs.events())
    if (asr::lease::test_support::field(e, "outcome") == k.outcome) logged = true;
  EXPECT_TRUE(logged);
}
INSTANTIATE_TEST_SUITE_P(Reasons, UndoStopTest,
                         ::testing::Values(UndoCase{"voice_bar", true, "skipped_cancel_undo_open"},
                                           UndoCase{"shortcut_down", false, "cancel_undo_committed"}));

// Follows one finish past its 30 s deadline: a final that comes at 59 s still becomes the saved
// text, but it is too late to be pasted.
TEST_F(FinishTest, AStopSealsTheCaptureAndHandsItToAFinishThatUsesAFinalUntilSixtySeconds) {
  // One sample short of a second, so the 999 ms expected from both the controller and the metrics
  // also shows the rounding down.
  record_and_stop(15999);
  EXPECT_FALSE(c->active());
  ASSERT_TRUE(finisher->running());
  EXPECT_EQ(finisher->current()->task_id, id);
  EXPECT_EQ(finisher->deadline(), sealed_at + 30s);
  EXPECT_EQ(c->last_audio_ms(), 999u);
  EXPECT_TRUE(journal->contains("bar.processing_view 1 " + id));
  EXPECT_EQ(metrics->label_value("stop_reason"), "shortcut_down");
  EXPECT_EQ(metrics->counter("audio_duration_ms"), 999u);

  // 59 s is well past the 30 s deadline checked above and one second inside the 60 s limit, which
  // shows that the first of these bounds does not end the work.
  deliver_at(59s, final_text("hello there", true));
  auto updates = settle();
  auto result = result_of(std::move(updates));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->prepared.final_text, "hello there");
  EXPECT_FALSE(result->prepared.failure);
  EXPECT_EQ(result->storage, (Storage{Storage::Kind::Saved, false})) << "no paste is claimed after 30 s";
  EXPECT_FALSE(result->input->force_clipboard);
  EXPECT_TRUE(journal->contains(fmt::format("db.commit {} {} completed raw=hello there clean=hello there claim=false "
                                            "version=true error=none",
                                            id, id)));
}

// The speech phase at the stop is the input; the failure and the stage it is blamed on are what
// the timeout must derive from it.
struct TimeoutCase {
  asr::AsrPhase phase;
  VoiceFailure kind;
  std::string_view stage;
};
class TimeoutTest : public FinishTest, public ::testing::WithParamInterface<TimeoutCase> {};

// No final is ever delivered here, so the 60 s limit is what ends the work. The control is read on
// both sides of the limit, at 59.999 s and at 60 s, to pin the exact millisecond.
TEST_P(TimeoutTest, NoFinalBySixtySecondsTimesOutAndCommitsNothing) {
  const auto& k = GetParam();
  build();
  live();
  feed(16000);
  // A zero advance lets waiting tasks take the samples without moving the clock, before the phase
  // is set by hand.
  run(rt::advance(0s));
  set_phase(k.phase);
  stop();
  // The clock is paused, so reading it right after the stop gives the moment of the seal.
  sealed_at = rt::Clock::now();
  // Keeps its own reference to the control, whose state is still read after the work has timed
  // out.
  auto control = finisher->current()->control;
  run(rt::advance(60s - 1ms));
  EXPECT_EQ(control->current(), WorkState::Running);
  run(rt::advance(1ms));
  auto result = result_of(settle());
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(control->current(), WorkState::TimedOut);
  EXPECT_EQ(result->prepared.failure, k.kind);
  EXPECT_EQ(result->prepared.failure_stage, k.stage);
  // Stale together with the empty commit list means that a timed-out finish leaves the history
  // untouched.
  EXPECT_EQ(result->storage.kind, Storage::Kind::Stale);
  EXPECT_TRUE(journal->with_prefix("db.commit").empty());
}
// Without a final, a session that was already streaming is reported as a recognition timeout. One
// still starting never got through, so it becomes a failed connection at the permit stage.
INSTANTIATE_TEST_SUITE_P(Phases, TimeoutTest,
                         ::testing::Values(TimeoutCase{asr::AsrPhase::Streaming, VoiceFailure::Timeout, "recognize"},
                                           TimeoutCase{asr::AsrPhase::Starting, VoiceFailure::ConnectionFailed,
                                                       "permit"}));

// With no samples the failure is known at the stop, so the result must come without the speech
// task. No final is delivered in this test; a finish that waited for one would run to the 60 s
// limit and break the last check.
TEST_F(FinishTest, ACaptureWithoutSamplesStoresNothing) {
  record_and_stop(0);
  auto result = result_of(settle());
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->input->capture_failure, VoiceFailure::NoAudio);
  EXPECT_EQ(result->prepared.failure, VoiceFailure::NoAudio);
  EXPECT_EQ(result->prepared.failure_stage, "record");
  EXPECT_EQ(result->storage.kind, Storage::Kind::Empty);
  EXPECT_TRUE(journal->with_prefix("db.commit").empty());
  EXPECT_LT(rt::Clock::now() - sealed_at, 1s) << "the speech task is not waited for";
}

// `final_at` counts from the seal and `answer_after` from the cleanup request, so their sum is the
// moment the cleaned text would arrive.
struct CleanupCase {
  rt::Clock::duration final_at;
  rt::Clock::duration answer_after;
  bool requested;
  std::string final_text;
  std::optional<VoiceFailure> cleanup_failure;
};
class CleanupTimingTest : public FinishTest, public ::testing::WithParamInterface<CleanupCase> {};

// Two limits apply to cleanup, both counted from the seal: a request may start up to 30 s, and an
// answer is taken up to 60 s.
TEST_P(CleanupTimingTest, CleanupStartsOnlyWithinThirtySecondsAndEndsAtSixty) {
  const auto& k = GetParam();
  smart_cleanup->delay = k.answer_after;
  record_and_stop(16000);
  deliver_at(k.final_at, final_text("make it so", false));
  // Delivering the final has already moved the clock, so the advance is worked out from the
  // present time and lands at 61 s after the seal in each case.
  run(rt::advance(sealed_at + 61s - rt::Clock::now()));
  auto result = result_of(settle());
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(journal->with_prefix("cleanup.request").size(), k.requested ? 1u : 0u);
  // When cleanup fails the final text stays empty and the raw words are kept beside it, with the
  // reason in `cleanup_failure`. The raw text is not passed off as cleaned.
  EXPECT_EQ(result->prepared.final_text, k.final_text);
  EXPECT_EQ(result->prepared.raw_text, "make it so");
  EXPECT_EQ(result->prepared.cleanup_failure, k.cleanup_failure);
}
// The first case answers at 10 + 35 = 45 s and is used. The second gets its final at 31 s, too
// late to ask for cleanup at all. The third asks in time at 29 s, but its answer would come at 69
// s and is cut off at 60 s.
INSTANTIATE_TEST_SUITE_P(Timing, CleanupTimingTest,
                         ::testing::Values(CleanupCase{10s, 35s, true, "MAKE IT SO", std::nullopt},
                                           CleanupCase{31s, 0s, false, "", VoiceFailure::Timeout},
                                           CleanupCase{29s, 40s, true, "", VoiceFailure::Timeout}));

// Cancels while a cleanup request is under way. The finish must stop at once, yet the dictation
// still gets its row in the history, marked dismissed.
TEST_F(FinishTest, ACancelledFinishIsCommittedDismissedWithoutClaim) {
  record_and_stop(16000);
  // The final arrives at 2 s and the cancel at 3 s, while the answer is not due until 7 s, so the
  // request is certainly open when the cancel comes.
  smart_cleanup->delay = 5s;
  deliver_at(2s, final_text("keep this", false));
  run(rt::advance(1s));
  // Guards the premise: without an open request, the later check that no answer came would prove
  // nothing.
  ASSERT_EQ(journal->with_prefix("cleanup.request").size(), 1u);
  on([this](SessionController& controller) {
    finisher->cancel_voice_finish_action(controller, id);
    return 0;
  });
  EXPECT_FALSE(finisher->running());
  auto result = result_of(settle());
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(journal->with_prefix("cleanup.answered").empty()) << "the request was dropped at once";
  // The words had been recognized by then, but the dismissed row is written with raw and clean
  // text both empty.
  EXPECT_TRUE(journal->contains(fmt::format("db.commit {} {} dismissed raw= clean= claim=false version=false "
                                            "error=none",
                                            id, id)));
  EXPECT_TRUE(journal->contains("bar.hide"));
}

// The cause is chosen from three inputs: whether the result phase was reached, the last speech
// feedback if there is any, and the view the voice bar was showing.
TEST(ExpiryCauseTest, TheTimeOutCardNamesWhereTheFinishWasStuck) {
  using F = ExpiryFeedback;
  struct Case {
    bool result_phase;
    std::optional<ExpiryFeedback> feedback;
    std::uint8_t view;
    VoiceFailure cause;
    std::string_view stage;
  };
  // A finish in its result phase is a plain timeout, even when the feedback holds a failure.
  // Otherwise a failure in the feedback decides: ServiceBusy is passed on, while a Timeout is
  // shown as a lost connection. With no failure, the Starting phase or the recovering view points
  // to the network; the remaining rows fall back to a timeout while finalizing. Without feedback
  // the view decides alone.
  const Case cases[] = {
      {true, F{false, kPhaseStarting, VoiceFailure::ConnectionLost}, kViewRecovering, VoiceFailure::Timeout,
       "finalizing"},
      {false, F{true, kPhaseStreaming, std::nullopt}, kViewProcessing, VoiceFailure::Timeout, "finalizing"},
      {false, F{false, kPhaseCleanup, std::nullopt}, kViewProcessing, VoiceFailure::Timeout, "finalizing"},
      {false, F{false, kPhaseStreaming, VoiceFailure::Timeout}, kViewProcessing, VoiceFailure::ConnectionLost,
       "network"},
      {false, F{false, kPhaseStreaming, VoiceFailure::ServiceBusy}, kViewProcessing, VoiceFailure::ServiceBusy,
       "network"},
      {false, F{false, kPhaseStreaming, std::nullopt}, kViewRecovering, VoiceFailure::ConnectionLost, "network"},
      {false, F{false, kPhaseStarting, std::nullopt}, kViewProcessing, VoiceFailure::ConnectionLost, "network"},
      {false, F{false, kPhaseStreaming, std::nullopt}, kViewProcessing, VoiceFailure::Timeout, "finalizing"},
      {false, std::nullopt, kViewRecovering, VoiceFailure::ConnectionLost, "network"},
      {false, std::nullopt, kViewCleaning, VoiceFailure::Timeout, "finalizing"},
  };
  // The cases have no names, so a failed check prints the index of its row.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& k = cases[i];
    EXPECT_EQ(expiry_cause(k.result_phase, k.feedback, k.view), std::pair(k.cause, k.stage)) << i;
  }
}

// Expiry works in two steps. At 30 s the finish leaves the running place and becomes late, with a
// card for the user while its work goes on; at 60 s the late finish is dropped, its work timed out
// and the card taken down. Each bound is tried one millisecond early first, where `expire` must
// change nothing.
TEST_F(FinishTest, AFinishStillRunningAtThirtySecondsTurnsLateWithATimeOutCardUntilSixty) {
  record_and_stop(16000);
  set_phase(asr::AsrPhase::Streaming);
  auto control = finisher->current()->control;
  run(rt::advance(30s - 1ms));
  expire();
  EXPECT_TRUE(finisher->running());
  run(rt::advance(1ms));
  expire();
  EXPECT_FALSE(finisher->running());
  ASSERT_TRUE(finisher->late());
  // The late deadline is measured from the seal, not from the moment of the expiry, so a delayed
  // expiry would not lengthen it.
  EXPECT_EQ(finisher->late()->late_deadline, sealed_at + 60s);
  EXPECT_EQ(finisher->deadline(), sealed_at + 60s);
  EXPECT_TRUE(journal->contains("bar.card 7 voice_finish_timeout"));
  ASSERT_TRUE(finisher->failure_notice());
  EXPECT_EQ(finisher->failure_notice()->prompt.cause, "timeout");
  EXPECT_TRUE(metrics->has_mark(diagnostics::Milestone::ForegroundTimeout));
  // Copied while the late finish exists: it is gone after the second expiry, and the number is
  // still needed to check which card was dismissed.
  const auto card = *finisher->late()->card;

  run(rt::advance(30s - 1ms));
  expire();
  EXPECT_TRUE(finisher->late());
  run(rt::advance(1ms));
  expire();
  EXPECT_FALSE(finisher->late());
  EXPECT_EQ(control->current(), WorkState::TimedOut);
  EXPECT_TRUE(journal->contains(fmt::format("bar.dismiss_notice {}", card)));
}

// The finish belongs to the account revision it started under. Once the revision has moved on,
// expiry neither makes it late nor shows a card; it marks the work Stale and hides the bar.
TEST_F(FinishTest, AnAccountChangeEndsTheFinishAtExpiryWithoutACard) {
  record_and_stop(16000);
  auto control = finisher->current()->control;
  manager->advance_account_revision();
  manager->advance_account_revision();
  run(rt::advance(30s));
  expire();
  EXPECT_FALSE(finisher->running());
  EXPECT_FALSE(finisher->late());
  EXPECT_EQ(control->current(), WorkState::Stale);
  EXPECT_TRUE(journal->with_prefix("bar.card 7").empty());
  EXPECT_TRUE(journal->contains("bar.hide"));
}

// Runs one worker on a speech task that delivers `transcript` at once.
class WorkerTest : public FinishTest {
 protected:
  // Builds a fresh input under a new id. The table tests call it again for each case, so that one
  // case's commit cannot be taken for a repeat of another's.
  void SetUp() override {
    const auto recording = Uuid::new_v4().to_string();
    input = std::make_shared<VoiceFinishInput>(VoiceFinishInput{
        .recording_id = recording,
        .task_id = recording,
        .account_id = "account",
        .app_name = "unknown",
        .output = OutputSelection{OutputMode::Raw, std::nullopt, std::nullopt},
        .sealed_at = rt::Clock::now(),
        .metrics = diagnostics::SharedSessionMetrics(metrics),
        .account_revision = manager->account_revision(),
    });
  }
  // The default capture is one second of a constant non-zero level, so it does not count as empty
  // or silent and the transcript decides the result.
  std::vector<VoiceFinishUpdate> run_worker(asr::AsrTranscript transcript, Samples samples = Samples(16000, 500)) {
    // The lambda captures nothing and takes the transcript as a parameter. A coroutine keeps its
    // parameters in its own frame, whereas captures would be lost with the lambda when this
    // function returns.
    auto body = [](asr::AsrTranscript t) -> rt::Task<Result<asr::AsrTranscript>> { co_return std::move(t); };
    auto handle = std::make_unique<asr::AsrSessionHandle>(
        input->metrics, asr::AsrFeedback(std::make_shared<asr::SharedSnapshot>(false)),
        rt::spawn(body(std::move(transcript))), std::make_shared<asr::SessionCancellation>(), nullptr);
    control = std::make_shared<WorkControl>();
    auto [tx, rx] = rt::channel<VoiceFinishUpdate>();
    VoiceFinishWorker worker{std::nullopt,  std::nullopt, *store,  *session, smart_cleanup, finish_store,
                             durable ? durable : durability, control, tx};
    (void)rt::Runtime::current().spawn(VoiceFinishWorker::run(std::move(worker), input,
                                                              std::make_shared<const Samples>(std::move(samples)),
                                                              SpeechSource{std::move(handle)},
                                                              protect_recording(*store, input->recording_id)));
    std::vector<VoiceFinishUpdate> out;
    // Zero advances let the worker's steps follow one another without moving the clock. The fixed
    // number of rounds means that a stuck worker shows up as a missing result instead of hanging
    // the test.
    for (int i = 0; i < 20; ++i) {
      run(rt::advance(0s));
      while (auto u = rx.try_recv()) out.push_back(std::move(*u));
    }
    return out;
  }
  std::shared_ptr<VoiceFinishInput> input;
  std::shared_ptr<WorkControl> control;
  // The history's own durability in place of the stand-in, when set.
  std::shared_ptr<history::RecordingDurability> durable;
};

// Both passes use the same input and so the same ids. The second commit finds its words already
// there, which counts as success: the receipt is confirmed again, but the follow-up work and the
// statistics must not run twice.
TEST_F(WorkerTest, AnIdenticalSecondCommitIsAlreadySavedAndStillConfirmsTheReceipt) {
  std::vector<Storage::Kind> kinds;
  for (int i = 0; i < 2; ++i) {
    // A receipt is confirmed once, so each pass makes its own pair and waits on its own pending
    // half.
    auto [receipt, pending] = asr::result_receipt(input->task_id, input->task_id).value();
    auto t = final_text("same words", true);
    t.receipt.emplace(std::move(receipt));
    auto result = result_of(run_worker(std::move(t)));
    ASSERT_NE(result, nullptr);
    kinds.push_back(result->storage.kind);
    EXPECT_TRUE(run(std::move(pending).await_message())) << i;
  }
  EXPECT_EQ(kinds, (std::vector{Storage::Kind::Saved, Storage::Kind::AlreadySaved}));
  EXPECT_EQ(journal->with_prefix("db.cleanup_finalized").size(), 1u) << "one follow-up, after the fresh commit";
  EXPECT_EQ(journal->with_prefix("stats.complete voice").size(), 1u);
}

TEST_F(WorkerTest, WhatIsStoredAndReportedFollowsTheHistoryAndTheAccount) {
  // `committed` tells whether a commit was attempted, not whether it succeeded: the commit error
  // case expects one journal line although its text ends up in memory.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Storage::Kind storage;
    bool committed;
  };
  const Case cases[] = {
      {"memory only", [this] { input->memory_only = true; }, Storage::Kind::Unretained, false},
      {"account changed", [this] { input->account_revision += 2; }, Storage::Kind::Stale, false},
      {"commit error", [this] { durability->fail_commit = true; }, Storage::Kind::Memory, true},
      {"not retained",
       [this] { durability->commit_answer = history::VoiceFinalCommit{history::VoiceFinalCommit::Kind::NotRetained}; },
       Storage::Kind::Unretained, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SetUp();
    journal->clear();
    durability->fail_commit = false;
    durability->commit_answer.reset();
    k.arrange();
    auto result = result_of(run_worker(final_text("words", true)));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->storage.kind, k.storage);
    EXPECT_EQ(journal->with_prefix("db.commit").size(), k.committed ? 1u : 0u);
  }
}

// The context is stored with a row that has text. A blank final also gets its row in the history,
// but without the context.
TEST_F(WorkerTest, AFinishedDictationKeepsItsFrozenCleanupContextOnTheRow) {
  durable = history::store_durability(*store, parlino::test::inert_durability());
  context::cleanup::CleanupContextV1 context;
  context.document.window_title = context::cleanup::TextFragment{"Quarterly notes"};
  struct Case {
    const char* final_text;
    bool stored;
  };
  for (const auto& k : {Case{"words", true}, Case{"  ", false}}) {
    SCOPED_TRACE(k.final_text);
    SetUp();
    input->cleanup_capture = context::cleanup::CleanupContextCapture::from_snapshot(context);
    ASSERT_TRUE(store->begin_capture_recovery(input->recording_id, input->account_id, input->app_name, input->output));
    auto result = result_of(run_worker(final_text(k.final_text, true)));
    ASSERT_NE(result, nullptr);
    // Required in both cases, so that a missing context below cannot be explained by a missing
    // row.
    ASSERT_TRUE(result->storage.in_history());
    auto connection = store->connect().value();
    auto query = connection.prepare("SELECT id FROM history WHERE session_id=?1").value();
    ASSERT_TRUE(query.bind_all(input->recording_id));
    ASSERT_TRUE(query.step().value());
    const auto stored = store->load_cleanup_context(query.int64(0).value(), input->account_id).value();
    EXPECT_EQ(stored, k.stored ? std::optional(context) : std::nullopt);
  }
}

// A quit while dictating stops the recording and lets its finish end: a final that comes within the
// quit's five seconds is committed as a completed entry before the loop ends; without one, the
// finish is stopped at five seconds and the loop ends, leaving the recording to the next start.
class QuitFinishTest : public FinishTest {
 protected:
  // Brings a one-second dictation to the point where the quit has been taken up but the loop is
  // still held open by the finish. No final has been delivered yet; each test decides whether one
  // comes.
  void quit_while_dictating() {
    app = shell.app();
    build();
    live();
    feed(16000);
    start_loop();
    tray_actions->send(tray::action::Quit{"q-1"});
    run(rt::advance(0s));
    ASSERT_TRUE(journal->contains("quit.prepare q-1"));
    ASSERT_FALSE(loop.is_finished()) << "the quit waits for the finish";
  }
  // The prefix ends after the raw text, so the check does not depend on what cleanup made of it.
  bool committed() const {
    return journal->with_prefix(fmt::format("db.commit {} {} completed raw=see you ", id, id)).size() == 1;
  }
  // One text value of the store.
  std::string value(const std::string& sql) {
    auto connection = store->connect().value();
    auto query = connection.prepare(sql).value();
    EXPECT_TRUE(query.bind_all(id));
    if (!query.step().value()) return "none";
    return query.optional_text(0).value().value_or("NULL");
  }
  shell::HeadlessShell shell{{}, {}};
};

TEST_F(QuitFinishTest, AFinalWithinTheBoundIsCommittedBeforeTheLoopEnds) {
  quit_while_dictating();
  // One second inside the quit's bound.
  run(rt::advance(4s));
  asr->deliver(id, final_text("see you", false));
  for (int i = 0; i < 20 && !loop.is_finished(); ++i) run(rt::advance(0s));
  ASSERT_TRUE(loop.is_finished());
  auto ended = run(loop.join());
  loop = {};
  // Two layers are checked: the task itself was not aborted, and the loop it ran returned without
  // an error.
  ASSERT_TRUE(ended && *ended) << ended->error().report();
  EXPECT_TRUE(committed()) << testing::PrintToString(journal->with_prefix("db."));
}

TEST_F(QuitFinishTest, WithoutAFinalTheFinishIsStoppedAtTheBound) {
  quit_while_dictating();
  // 4.9 s and then 0.1 s put the clock on either side of the five-second bound, so the loop must
  // neither end early nor outlast it.
  run(rt::advance(4900ms));
  EXPECT_FALSE(loop.is_finished());
  run(rt::advance(100ms));
  for (int i = 0; i < 20 && !loop.is_finished(); ++i) run(rt::advance(0s));
  ASSERT_TRUE(loop.is_finished());
  auto ended = run(loop.join());
  loop = {};
  ASSERT_TRUE(ended && *ended);
  EXPECT_FALSE(committed());
}

// With the real store, a quit whose dictation gets no final within the bound leaves the recording
// to the next start whole: that start's recovery makes it a failed entry "interrupted" with all
// of its audio, and nothing of it stays pending.
TEST_F(QuitFinishTest, WithoutAFinalTheNextStartRecoversTheWholeRecording) {
  durable = history::store_durability(*store, parlino::test::inert_durability());
  quit_while_dictating();
  run(rt::advance(5s));
  for (int i = 0; i < 20 && !loop.is_finished(); ++i) run(rt::advance(0s));
  ASSERT_TRUE(loop.is_finished());
  auto ended = run(loop.join());
  loop = {};
  ASSERT_TRUE(ended && *ended);
  const std::string account = value("SELECT account FROM recording_owners WHERE session_id=?1");
  ASSERT_NE(account, "none");

  // The next start: a process of its own, which fails what was processing and then recovers.
  auto connection = store->connect().value();
  // The test plays both starts in one process, so the pending rows still carry this run's id.
  // Giving them a different one makes them look like the leavings of an earlier run.
  ASSERT_TRUE(connection.execute("UPDATE pending_recordings SET run_id='11111111-2222-4333-8444-555555555555'"));
  ASSERT_TRUE(store->recover_history_operations());
  auto restored = store->recover_interrupted(account);
  ASSERT_TRUE(restored) << restored.error().report();
  EXPECT_EQ(value("SELECT status || '/' || error_code FROM history WHERE session_id=?1"), "error/interrupted");
  const std::string audio = value("SELECT audio_path FROM history WHERE session_id=?1");
  ASSERT_TRUE(std::filesystem::is_regular_file(audio)) << audio;
  // A 44-byte header and two bytes for each of the 16000 samples: 32044 bytes.
  EXPECT_EQ(std::filesystem::file_size(audio), 44u + 2 * 16000) << "the WAV holds every sample of the recording";
  EXPECT_EQ(value("SELECT CAST(duration_ms AS TEXT) FROM history WHERE session_id=?1"), "1000");
  EXPECT_EQ(value("SELECT CAST(COUNT(*) AS TEXT) FROM pending_recordings WHERE session_id=?1"), "0");
  EXPECT_FALSE(std::filesystem::exists(store->recordings_dir() / fmt::format(".capture-{}.pcm", id)));
  // A second recovery must find nothing, or each later start would bring the same dictation back.
  auto again = store->recover_interrupted(account);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

}  // namespace
}  // namespace parlino::session
