// Failure cards of a finished voice: the history time-out mark of a finish that turned late, the
// retry of a card by cleaning its transcript again or by replaying its audio, and the replay job.
#include "session/finish_fixture.h"

namespace parlino::session {
namespace {

using namespace std::chrono_literals;
using test_support::FinishTest;

// Gives its tests the two starting points of a retry, a late finish and a failure notice. Both
// helpers return the number of the card they raised, and that number is what retry() needs to name
// the finish to be run again.
class RetryTest : public FinishTest {
 protected:
  // Stops a recording, lets it turn late at 30 s and answers its time-out card.
  std::uint64_t late_card(std::size_t samples) {
    // The order matters: the stop creates the finish, the phase is set to streaming while that
    // finish is current, and only then do 30 s pass. expire() has to come after the advance, since
    // the deadline is judged against the test clock.
    record_and_stop(samples);
    set_phase(asr::AsrPhase::Streaming);
    run(rt::advance(30s));
    expire();
    EXPECT_TRUE(finisher->late());
    return *finisher->late()->card;
  }
  // A failure card for a stopped recording whose finish was cancelled, offering `text` or `pcm`.
  std::uint64_t failure_card(std::optional<std::string> text, Samples pcm, bool memory_only = false) {
    record_and_stop(16000);
    // The slot is copied before the cancel, so the card can be built from it whatever the cancel
    // does to the finisher's own current slot.
    FinishSlot slot = *finisher->current();
    on([this](SessionController& controller) {
      finisher->cancel_voice_finish_action(controller, id);
      return 0;
    });
    // A fresh copy of the input is changed here, so setting memory_only does not reach through the
    // shared pointer into the input of the cancelled finish.
    auto input = std::make_shared<VoiceFinishInput>(test_support::copy_of(*slot.retry->input));
    input->memory_only = memory_only;
    // What the retry has to work with is decided by these values: with text the transcript can be
    // cleaned again, and the samples are there for a replay. Callers may pass an empty sample list
    // when the text alone is enough.
    slot.retry = VoiceFinishRetry{std::move(text), input, std::make_shared<const Samples>(std::move(pcm))};
    return on([this, &slot](SessionController&) {
      return finisher->show_voice_finish_failure(slot, VoiceFailure::CleanupFailed, "clean", false,
                                                 std::nullopt, false);
    });
  }
  Result<void> retry(std::uint64_t card) {
    // The coroutine takes the finisher, controller and card number as parameters, not captures.
    // Parameters are copied into the coroutine's frame, so the suspended task does not depend on
    // the lambda object.
    auto task = [](Finisher* f, SessionController* controller, std::uint64_t n) -> rt::Task<Result<void>> {
      co_return co_await f->retry_finished_voice(*controller, n);
    };
    return run(task(finisher, c, card));
  }
};

class TimeoutMarkTest : public RetryTest, public ::testing::WithParamInterface<bool> {};

// Runs once with a running finish and once with a cancelled one. Both get the time-out card at 30
// s; they differ in the history entry, which is written for the running finish and left out for
// the cancelled one.
TEST_P(TimeoutMarkTest, TheTimeOutMarkIsWrittenOnlyForAFinishStillRunning) {
  const bool cancelled = GetParam();
  record_and_stop(16000);
  const std::string task = finisher->current()->task_id;
  // Stops the control directly without telling the finisher, so the slot stays in place and the
  // expiry still finds a finish to show a card for.
  if (cancelled) finisher->current()->control->stop(WorkState::Cancelled);
  // Probes both sides of the limit: at 29,999 ms the expiry must change nothing, and the further 1
  // ms below makes it exactly 30,000 ms, which already counts as late.
  run(rt::advance(30s - 1ms));
  expire();
  settle();
  EXPECT_FALSE(finisher->late()) << "not late before 30 s";
  run(rt::advance(1ms));
  expire();
  settle();
  EXPECT_TRUE(journal->contains("bar.card 7 voice_finish_timeout"));
  EXPECT_EQ(journal->contains(fmt::format("db.timeout {} {}", id, task)), !cancelled);
}
INSTANTIATE_TEST_SUITE_P(States, TimeoutMarkTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "cancelled" : "running"); });

// The capsule's cancel pressed before the finish's 30 s deadline but not yet handled by the
// controller: at the expiry the finish ends as cancelled, with no time-out card and no late finish.
TEST_F(RetryTest, ACancelPressedBeforeTheExpiryEndsTheFinishInsteadOfTurningLate) {
  record_and_stop(16000);
  const std::string task = finisher->current()->task_id;
  // Held separately because the finisher has no current slot by the end, and the final state is
  // read from this control.
  auto control = finisher->current()->control;
  // The press is only recorded on the voice bar under the task's id; no controller call follows
  // it. The expiry therefore has to look for a pending press itself before it decides that the
  // finish is late.
  voice_bar->cancel->set(task);
  run(rt::advance(30s));
  expire();
  settle();
  EXPECT_FALSE(finisher->late());
  EXPECT_FALSE(finisher->current());
  EXPECT_EQ(control->current(), WorkState::Cancelled);
  EXPECT_FALSE(journal->contains("bar.card 7 voice_finish_timeout"));
  EXPECT_FALSE(journal->contains(fmt::format("db.timeout {} {}", id, task)));
}

// The retried finish carries the recording's report and learning value: its session is reported
// when the finish is let go, and the inserted text goes to learning with the account's revision.
TEST_F(RetryTest, ARetriedDictationSendsItsReportAndTeachesLearning) {
  // Set before the recording is made, because the learning entry checked at the end must name this
  // application's path.
  targets->target = context::TargetContext{"/usr/bin/editor", "AXTextArea", 7, 9, 42, true};
  const auto card = failure_card("kept words", Samples(16000, 700));
  ASSERT_TRUE(retry(card));
  ASSERT_TRUE(finisher->running());
  const auto task = finisher->current()->task_id;
  std::unique_ptr<VoiceFinishResult> finished;
  // settle() hands back the updates without applying them. The result of the retried task is
  // picked out by its id and moved away, so the test can apply it itself and observe that step
  // alone.
  for (auto& update : settle())
    if (auto* f = std::get_if<Finished>(&update); f && f->result->input->task_id == task) finished = std::move(f->result);
  ASSERT_NE(finished, nullptr);
  // Clearing the journal and noting the report count after the finish has run, but before its
  // result is applied, leaves the checks below counting the effects of the application only.
  journal->clear();
  const auto reports = metrics->reports();
  auto update = std::make_shared<VoiceFinishUpdate>(Finished{std::move(finished)});
  await([this, update](SessionController& controller) {
    return finisher->apply_voice_finish(controller, std::move(*update));
  });
  // Lets go of the test's own hold on the update before the counts are read, since the report is
  // due when the finish is released. The zero advance then gives queued work a turn.
  update.reset();
  run(rt::advance(0s));
  EXPECT_FALSE(finisher->current());
  EXPECT_EQ(metrics->reports(), reports + 1);
  const auto learned = journal->with_prefix("learning.schedule");
  ASSERT_EQ(learned.size(), 1u);
  EXPECT_TRUE(learned[0].starts_with("learning.schedule " + id + " /usr/bin/editor")) << learned[0];
  EXPECT_TRUE(learned[0].ends_with(fmt::format("value={}", manager->account_revision()))) << learned[0];
}

TEST_F(RetryTest, ALateRecordingIsReplayedInSecondChunksIntoANewSpeechTask) {
  const auto card = late_card(56000);
  // Taken before the retry, which removes the late slot. Through it the test sees that the old
  // work was stopped and cannot deliver a second result.
  auto late_control = finisher->late()->slot.control;
  journal->clear();
  ASSERT_TRUE(retry(card));
  EXPECT_FALSE(finisher->late()) << "the late result can no longer apply";
  EXPECT_EQ(late_control->current(), WorkState::Stopped);
  EXPECT_TRUE(journal->contains(fmt::format("asr.start {} dictation", id)));
  ASSERT_TRUE(finisher->running());
  const auto task = finisher->current()->task_id;
  // The retry works under a new task id while the recording keeps its own, which the metrics carry
  // as parent and recording id. The 56,000 samples count as 3,500 ms, that is 16 samples a
  // millisecond.
  EXPECT_NE(task, id);
  EXPECT_TRUE(journal->contains("bar.processing_view 1 " + task));
  EXPECT_EQ(metrics->label_value("parent_task_id"), id);
  EXPECT_EQ(metrics->label_value("recording_id"), id);
  EXPECT_EQ(metrics->counter("audio_duration_ms"), 3500u);

  std::vector<std::size_t> chunks;
  std::shared_ptr<audio::EventReceiver> audio;
  {
    // The lock covers the map lookup alone. The receiver is shared, so it can be drained
    // afterwards without holding up the fake.
    std::lock_guard lock(asr->m);
    audio = asr->audio.at(id);
  }
  // Ten rounds leave room for a sender that waits for an acknowledgement before its next chunk.
  // The 56,000 samples split into three chunks of 16,000 and a rest of 8,000, so the last chunk
  // may be short and is not padded.
  for (int i = 0; i < 10; ++i) {
    run(rt::advance(0s));
    while (auto event = audio->try_recv()) {
      auto* chunk = std::get_if<audio::PcmWithAck>(&*event);
      ASSERT_NE(chunk, nullptr);
      chunks.push_back(chunk->samples.size());
      // Acknowledges the chunk as stored. The two retention counters checked after the loop add up
      // to the full 56,000 samples in 4 chunks.
      chunk->stored->send(std::monostate{});
    }
  }
  EXPECT_EQ(chunks, (std::vector<std::size_t>{16000, 16000, 16000, 8000}));
  EXPECT_EQ(metrics->counter("replay_samples_locally_retained"), 56000u);
  EXPECT_EQ(metrics->counter("replay_chunks_locally_retained"), 4u);
}

class ClaimFailureTest : public RetryTest, public ::testing::WithParamInterface<bool> {};

// Makes the history write at the start of a retry fail and varies whether the account still owns
// the recording. An owner gets a retry held in memory and a warning in the log; otherwise the
// retry is refused and nothing starts.
TEST_P(ClaimFailureTest, AFailedClaimContinuesInMemoryOnlyWhileTheAccountStillOwnsTheRecording) {
  const bool owned_still = GetParam();
  const auto card = failure_card("kept words", Samples{});
  // Switched on after the card is up, so the failure hits the retry's own claim and not the
  // recording or the card that precede it.
  durability->fail_attempt = true;
  durability->owns_recording = owned_still;
  log::Capture logs;
  auto retried = retry(card);
  bool warned = false;
  for (const auto& e : logs.events())
    warned |= e.message == "voice finish retry will use memory after a history write failure" &&
              e.target == "parlino_client::session::voice_finish";
  EXPECT_EQ(warned, owned_still);
  EXPECT_EQ(retried.has_value(), owned_still);
  if (owned_still) {
    ASSERT_TRUE(finisher->running());
    const auto task = finisher->current()->task_id;
    std::unique_ptr<VoiceFinishResult> finished;
    for (auto& update : settle())
      if (auto* f = std::get_if<Finished>(&update); f && f->result->input->task_id == task)
        finished = std::move(f->result);
    ASSERT_NE(finished, nullptr);
    // The card was made with memory_only false, so the flag seen here was set by the retry. It
    // goes with unretained storage and with no commit entry for this task in the journal.
    EXPECT_TRUE(finished->input->memory_only);
    EXPECT_EQ(finished->storage.kind, Storage::Kind::Unretained);
    EXPECT_TRUE(journal->with_prefix(fmt::format("db.commit {} {}", id, task)).empty());
  } else {
    EXPECT_FALSE(finisher->running());
    EXPECT_TRUE(finisher->failure_notice()) << "the card stays";
  }
}
INSTANTIATE_TEST_SUITE_P(Ownership, ClaimFailureTest, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "owned" : "not_owned"); });

}  // namespace
}  // namespace parlino::session
