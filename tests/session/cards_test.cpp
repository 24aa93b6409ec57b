// The cards of a voice finish against a FinishHost alone (no controller): a failure card whose retry
// cannot run or cleans the kept transcript again, and a result card holding the pending result while
// the recording is owned.
#include "core/uuid.h"
#include "history/external.h"
#include "asr/lease/lease_fixture.h"
#include "session/finisher.h"
#include "support/finish_fakes.h"
#include "support/finish_host_fake.h"
#include "support/history_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace parlino::session {
namespace {

using namespace std::chrono_literals;

// Shows failure and result cards through a Finisher and checks what a retry, a copy or a newer
// card does to them. The history store is a real one, while the host and the speech, cleanup and
// storage services are fakes that write to one shared journal. Tests keep the number of a shown
// card and pass it back to the finisher. Where new attempts are checked, the journal is cleared
// after the card is shown, so its entries come from the retry.
class CardsTest : public asr::lease::test_support::LeaseTest {
 protected:
  CardsTest() {
    // Must come before the store is opened, together with the history services, since open() gets
    // only a name and no folder.
    env.set("PARLINO_TEST_DATA_ROOT", root.path().string());
    history::external::install(parlino::test::fake_history_services());
    store.emplace(history::HistoryStore::open("parlino").value());
    asr = std::make_shared<parlino::test::FakeAsrProvider>(journal, *leases);
    finisher.emplace(host.services(*store, *session, asr, std::make_shared<parlino::test::FakeFinishStore>(journal),
                                   std::make_shared<parlino::test::FakeSmartCleanup>(journal),
                                   std::make_shared<parlino::test::FakeLearning>(journal)));
  }
  // The services are installed through a free function and would outlive this fixture, so the
  // fakes are taken out again.
  ~CardsTest() override { history::external::install({}); }

  // The input of a finished recording under the signed-in account.
  VoiceFinishInput finished_input(bool memory_only = false) const {
    // value() throws when nobody is signed in, so this needs the fixture's account. The revision
    // is read now, and a later account change makes the card built from it outdated.
    const auto identity = session->statistics_cached_identity().value();
    return VoiceFinishInput{.recording_id = id,
                            .task_id = id,
                            .account_id = identity.identity,
                            .metrics = diagnostics::SharedSessionMetrics(host.metrics),
                            .account_revision = identity.revision,
                            .memory_only = memory_only};
  }
  // A failure card for a finished recording, offering `text` or `pcm`.
  std::uint64_t failure_card(std::optional<std::string> text, Samples pcm) {
    auto input = std::make_shared<VoiceFinishInput>(finished_input());
    // With a text the retry only cleans it again; without one it has to start from the samples.
    // The slot shares its metrics with the input kept for the retry.
    FinishSlot slot{.task_id = id,
                    .recording_id = id,
                    .retry = VoiceFinishRetry{std::move(text), input, std::make_shared<const Samples>(std::move(pcm))},
                    .metrics = input->metrics,
                    .control = std::make_shared<WorkControl>(),
                    .account_revision = input->account_revision};
    return finisher->show_voice_finish_failure(slot, VoiceFailure::CleanupFailed, "clean", false, std::nullopt,
                                              false);
  }
  Result<void> retry(std::uint64_t card) {
    auto task = [](Finisher* f, FinishHost* h, std::uint64_t n) -> rt::Task<Result<void>> {
      co_return co_await f->retry_finished_voice(*h, n);
    };
    return run(task(&*finisher, &host, card));
  }
  // Lets the runtime run until the finish task and its blocking jobs are idle.
  void settle() {
    // A fixed number of rounds, with no wait for a certain event. The updates are thrown away, so
    // a test that needs one must read it before calling this.
    for (int i = 0; i < 20; ++i) {
      run(rt::advance(0s));
      while (finisher->updates().try_recv()) {
      }
    }
  }
  // The journal entries after the card was shown that show a new attempt.
  std::size_t attempts_started() const {
    // Counts everything in the journal, so clear it before the retry. The running task adds one,
    // which catches an attempt that has not yet reached a service.
    return journal->with_prefix("asr.start").size() + journal->with_prefix("cleanup.request").size() +
           (finisher->running() ? 1 : 0);
  }

  // Members are destroyed in reverse order: the finisher goes before the host and the store it was
  // built on, and the folder goes last. The journal also has to stand before the host, which is
  // constructed from it.
  parlino::test::TempDir root;
  parlino::test::ScopedEnv env;
  std::optional<history::HistoryStore> store;
  std::shared_ptr<parlino::test::Journal> journal = std::make_shared<parlino::test::Journal>();
  std::shared_ptr<parlino::test::FakeAsrProvider> asr;
  parlino::test::FakeFinishHost host{journal};
  std::optional<Finisher> finisher;
  const std::string id = Uuid::new_v4().to_string();
};

enum class Refusal { CardNoLongerShown, ForcedUpdate, OtherAccountRevision, NothingKept, ClaimedElsewhere };

class RetryRefusalTest : public CardsTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RetryRefusalTest, ARetryThatCannotRunChangesNothing) {
  const auto k = GetParam();
  // Apart from NothingKept, each case has audio that could be retried, so only its own obstacle
  // can stop the retry.
  const auto card = failure_card(std::nullopt, k == Refusal::NothingKept ? Samples{} : Samples(16000, 700));
  switch (k) {
    case Refusal::CardNoLongerShown: (void)host.bar().show_notice_card_replacing(9, "silence"); break;
    case Refusal::ForcedUpdate: host.forced_update = true; break;
    case Refusal::OtherAccountRevision:
      // The card holds the revision from when it was made, so moving on afterwards makes it belong
      // to another one.
      manager->advance_account_revision();
      manager->advance_account_revision();
      break;
    case Refusal::NothingKept: break;
    case Refusal::ClaimedElsewhere: host.durability->claim_attempt = false; break;
  }
  // Cleared after the case is set up, so entries written by the setup itself are not taken for the
  // retry's.
  journal->clear();
  auto retried = retry(card);
  // A refused retry is not an error: the call succeeds, starts nothing and leaves the same card
  // up.
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(attempts_started(), 0u);
  ASSERT_TRUE(finisher->failure_notice());
  EXPECT_EQ(finisher->failure_notice()->notice_id, card);
  EXPECT_TRUE(journal->with_prefix("bar.dismiss_notice").empty()) << "the card stays";
}

INSTANTIATE_TEST_SUITE_P(Cases, RetryRefusalTest,
                         ::testing::Values(Refusal::CardNoLongerShown, Refusal::ForcedUpdate,
                                           Refusal::OtherAccountRevision, Refusal::NothingKept,
                                           Refusal::ClaimedElsewhere));

TEST_F(CardsTest, AKeptTranscriptIsCleanedAgainUnderANewTaskWithoutSpeechOrPermit) {
  // Both a transcript and audio are kept. The transcript wins, which is why no speech task may
  // start although the samples are there.
  const auto card = failure_card("kept words", Samples(16000, 700));
  journal->clear();
  ASSERT_TRUE(retry(card));
  ASSERT_TRUE(finisher->running());
  const auto task = finisher->current()->task_id;
  const auto parsed = Uuid::parse(task);
  ASSERT_TRUE(parsed);
  // Parsing alone might accept other spellings, so the id is also compared with its canonical
  // form. Character 14 follows 8 + 1 + 4 + 1 characters and is the version digit.
  EXPECT_EQ(parsed->to_string(), task) << "hyphenated lower case";
  EXPECT_EQ(task[14], '4') << "version 4";
  EXPECT_NE(task, id);
  EXPECT_FALSE(finisher->current()->feedback) << "no speech task";
  EXPECT_TRUE(journal->with_prefix("asr.start").empty());
  // The new task is recorded under the old recording id, so the attempt stays with the same
  // history entry.
  EXPECT_TRUE(journal->contains(fmt::format("db.attempt {} {}", id, task)));
  EXPECT_FALSE(finisher->failure_notice());
  EXPECT_EQ(host.metrics->label_value("parent_task_id"), id);
  settle();
  EXPECT_EQ(journal->with_prefix("cleanup.request kept words").size(), 1u);
}

TEST_F(CardsTest, AResultCardHoldsThePendingResultAndCopiesOnlyWhileTheRecordingIsOwned) {
  auto offer = [&](bool memory_only, bool late) {
    // Two levels: an empty outer optional means the result is not late, while emplace() fills the
    // outer one and leaves the inner one empty, meaning late with no card to replace.
    std::optional<std::optional<std::uint64_t>> late_card;
    if (late) late_card.emplace();
    finisher->offer_manual_voice_result(host, finished_input(memory_only), "held words", late_card);
    return finisher->result_notice()->notice_id;
  };
  auto copy_current = [this](std::uint64_t card) {
    auto task = [](Finisher* f, FinishHost* h, std::uint64_t n) -> rt::Task<bool> {
      co_return co_await f->voice_finish_copy_is_current(*h, n);
    };
    return run(task(&*finisher, &host, card));
  };
  using Held = std::optional<std::pair<std::string, std::string>>;

  const auto card = offer(false, false);
  EXPECT_TRUE(journal->contains("bar.result_card recognition_result held words replaces=none"));
  EXPECT_EQ(host.pending_result, (Held{{"held words", id}}));
  EXPECT_TRUE(copy_current(card));
  // The id appears twice because finished_input() uses it for both the recording and the task.
  EXPECT_TRUE(journal->contains(fmt::format("db.owns {} {}", id, id)));
  // Ownership is asked again at each copy, so a card that could be copied a moment ago can stop
  // being current.
  host.durability->owns_recording = false;
  EXPECT_FALSE(copy_current(card)) << "the history entry was deleted or taken over";
  EXPECT_TRUE(copy_current(card + 100)) << "not a voice finish card";

  // Ownership is still false here, yet the copy is allowed, since a memory-only result has no
  // history entry to lose. Offering it also dismisses the previous card.
  const auto memory_card = offer(true, true);
  EXPECT_TRUE(journal->contains(fmt::format("bar.dismiss_notice {}", card)));
  EXPECT_TRUE(journal->contains("bar.result_card late_voice_result held words replaces=none"));
  EXPECT_TRUE(copy_current(memory_card)) << "kept in memory only";

  finisher->supersede_voice_finish_cards(host);
  EXPECT_TRUE(journal->contains(fmt::format("bar.dismiss_notice {}", memory_card)));
  EXPECT_FALSE(finisher->result_notice());
  EXPECT_FALSE(host.pending_result);
}

}  // namespace
}  // namespace parlino::session
