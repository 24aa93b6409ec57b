// Exactly-once commits of voice finals and the delivery claim.
#include <barrier>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "history/recovery.h"
#include "history/voice_finish.h"
#include "durability_fixture.h"

namespace parlino::history {
namespace {

using Kind = VoiceFinalCommit::Kind;
using test::kAccountA;
using test::kAccountB;
using test::selection;

// Two lower-case digits per byte, the same form as lower(hex(...)) gives in SQL, so one literal
// can be compared with both a computed and a stored digest.
std::string hex(const voice_finish::Fingerprint& digest) {
  std::string out;
  for (auto byte : digest) out += fmt::format("{:02x}", byte);
  return out;
}

// Stands for work that is still current: the store asks this callback during a commit and gives up
// when it answers false.
auto always = [] { return true; };

// Each test starts with a capture already begun for a new session of account A, so a pending
// recording and its spool exist but no history row does. Tests that assign a new id must register
// that session themselves with save_recording_selection.
class VoiceFinalCommitTest : public test::DurabilityTest {
 protected:
  VoiceFinalCommitTest() : id(new_id()), mode(selection(output_mode::OutputMode::SmartCleanup)) {
    // The result is nested: the call can succeed and still yield nothing, so both levels are
    // checked.
    auto begun = store.begin_capture_recovery(id, kAccountA, "Notes", mode);
    EXPECT_TRUE(begun.has_value() && begun->has_value());
  }

  // Builds a final that commits as it stands; tests vary one argument or overwrite a field. The
  // output version follows the text, because a final that asks for a version with blank text is
  // refused.
  RetainedVoiceFinal final_of(std::string_view final_text = "Hello world.", FinalStatus status = FinalStatus::Completed,
                              bool claim = true, std::string_view task = "task-1") const {
    return RetainedVoiceFinal{.account = kAccountA,
                              .session_id = id,
                              .task_id = task,
                              .target_app = "Notes",
                              .raw_text = "hello world",
                              .final_text = final_text,
                              .selection = mode,
                              .status = status,
                              .claim_auto_delivery = claim,
                              .append_output_version = !final_text.empty()};
  }

  // Commits without error details; tests that need them call the store themselves.
  Result<VoiceFinalCommit> commit(const RetainedVoiceFinal& f, const std::function<bool()>& current = always) {
    return store.commit_retained_voice_final_with_error(f, std::nullopt, current);
  }

  // Joins the row into one string so that a single comparison covers five columns. In SQL, || with
  // a NULL operand gives NULL, hence the COALESCE around the operation id, which may be unset.
  std::string row() {
    return value(fmt::format("SELECT status || '|' || delivery_method || '|' || raw_text || '|' || clean_text || '|' "
                             "|| COALESCE(output_operation_id, 'NULL') FROM history WHERE session_id='{}'",
                             id));
  }
  // Counts the whole table, across sessions, as versions() does; a test that switches to a new id
  // still sees its earlier commits.
  std::int64_t commits() { return count("SELECT COUNT(*) FROM voice_final_commits"); }
  std::int64_t versions() { return count("SELECT COUNT(*) FROM history_output_versions"); }
  // Tells whether task-1 may still deliver its text automatically. A failed call is recorded as a
  // test failure and then reads as false.
  bool claim() {
    auto current = store.voice_delivery_claim_current(kAccountA, id, "task-1");
    EXPECT_TRUE(current.has_value()) << current.error().report();
    return current.value_or(false);
  }

  std::string id;
  output_mode::OutputSelection mode;
};

TEST_F(VoiceFinalCommitTest, TwoThreadsCommittingOneFinalWriteItOnce) {
  const auto f = final_of();
  std::barrier start(2);
  // Both answers begin as errors, so a thread that never stored its result would be noticed below.
  Result<VoiceFinalCommit> answers[2] = {fail("not run"), fail("not run")};
  std::thread threads[2];
  for (int i = 0; i < 2; ++i)
    threads[i] = std::thread([&, i] {
      // The barrier holds each thread until the other has arrived, so that the two commits overlap
      // as closely as possible.
      start.arrive_and_wait();
      answers[i] = commit(f);
    });
  for (auto& t : threads) t.join();
  std::vector<Kind> kinds;
  for (auto& a : answers) {
    ASSERT_TRUE(a.has_value()) << a.error().report();
    kinds.push_back(a->kind);
  }
  // Either thread may win, so the kinds are sorted before comparing. This relies on Committed
  // being declared before AlreadyCommitted in the enum.
  std::ranges::sort(kinds);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Committed, Kind::AlreadyCommitted}));
  EXPECT_EQ(commits(), 1);
  EXPECT_EQ(versions(), 1);
  EXPECT_EQ(row(), "completed|manual_copy_required|hello world|Hello world.|task-1");
  // The managed finish was recorded on the pending row in the same transaction.
  EXPECT_EQ(value(fmt::format("SELECT managed_finishing FROM pending_recordings WHERE session_id='{}'", id)), "1");
  // The same answer comes without a race: repeating an identical final later reports the earlier
  // commit and does not fail.
  auto again = commit(f);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->kind, Kind::AlreadyCommitted);
}

// The commit a delivery waits on writes its log and nothing else: a checkpoint that falls due is
// run by the next commit of another use, on a connection the pool hands out with its own setting.
TEST_F(VoiceFinalCommitTest, TheFinalsCommitLeavesADueCheckpointToTheNextCommit) {
  {
    // A log past the automatic checkpoint's 1,000 pages, grown with checkpoints held back.
    auto connection = connect(store);
    // Zero turns automatic checkpoints off, so the inserts below stay in the log.
    ASSERT_TRUE(connection.pragma_update("wal_autocheckpoint", 0));
    // 1,200 blobs of 4,000 bytes make 4.8 MB, which at 4,096 bytes a page is more than 1,000
    // pages.
    ASSERT_TRUE(connection.execute("CREATE TABLE filler (data BLOB); "
                                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
                                   "INSERT INTO filler SELECT randomblob(4000) FROM n"));
    // The connection goes back to the pool, so the setting is restored; otherwise its next user
    // would inherit the 0 and the last step of this test could not checkpoint.
    ASSERT_TRUE(connection.pragma_update("wal_autocheckpoint", 1000));
  }
  const auto database = store.database_path();
  // In WAL mode new pages reach the main file only at a checkpoint, so its size shows whether one
  // has run.
  const auto before = std::filesystem::file_size(database);
  auto committed = commit(final_of());
  ASSERT_TRUE(committed.has_value()) << committed.error().report();
  EXPECT_EQ(committed->kind, Kind::Committed);
  EXPECT_EQ(std::filesystem::file_size(database), before);
  {
    auto connection = connect(store);
    auto setting = connection.pragma_int("wal_autocheckpoint");
    ASSERT_TRUE(setting.has_value());
    EXPECT_EQ(*setting, 1000);
  }
  // Any small write will do: its commit finds the log over the limit and runs the checkpoint that
  // was due.
  exec(store, "DELETE FROM filler WHERE rowid = 1");
  // The bound is 4,000,000 bytes, below the 4,800,000 inserted, so it does not depend on the exact
  // page layout.
  EXPECT_GT(std::filesystem::file_size(database), before + 1000 * 4000);
  EXPECT_EQ(row(), "completed|manual_copy_required|hello world|Hello world.|task-1");
}

TEST_F(VoiceFinalCommitTest, AnyDifferingFieldIsAConflictThatKeepsTheFirstResult) {
  ASSERT_EQ(commit(final_of())->kind, Kind::Committed);
  const auto before = row();
  const auto other_mode = selection(output_mode::OutputMode::Raw);
  const auto translated = selection(output_mode::OutputMode::SmartCleanup, "fr");
  std::vector<std::pair<std::string, RetainedVoiceFinal>> cases;
  // Each case keeps the session and task id of the first commit and changes the field it is named
  // after. Under the same task id a different result is an error, not an overwrite.
  auto status = final_of();
  status.status = FinalStatus::Error;
  cases.emplace_back("status", status);
  cases.emplace_back("mode", RetainedVoiceFinal{.account = kAccountA, .session_id = id, .task_id = "task-1",
                                                .target_app = "Notes", .raw_text = "hello world",
                                                .final_text = "Hello world.", .selection = other_mode});
  cases.emplace_back("language", RetainedVoiceFinal{.account = kAccountA, .session_id = id, .task_id = "task-1",
                                                    .target_app = "Notes", .raw_text = "hello world",
                                                    .final_text = "Hello world.", .selection = translated});
  auto raw = final_of();
  raw.raw_text = "hello world!";
  cases.emplace_back("raw text", raw);
  cases.emplace_back("final text", final_of("Hello, world."));
  for (const auto& [name, f] : cases) {
    SCOPED_TRACE(name);
    auto answer = commit(f);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message(), "conflicting result for a saved voice task");
  }
  // The refused commits must leave no trace: the row, the commit record and the single output
  // version are those of the first final.
  EXPECT_EQ(row(), before);
  EXPECT_EQ(commits(), 1);
  EXPECT_EQ(versions(), 1);
}

TEST_F(VoiceFinalCommitTest, DeliveryMethodFollowsTheStatus) {
  struct Case {
    FinalStatus status;
    std::string_view text;
    std::string expected;
  };
  // Text decides before status: a failed final that still has text is offered for copying, and
  // only an empty one becomes pipeline_failed.
  const std::vector<Case> cases = {
      {FinalStatus::Completed, "Done.", "completed|manual_copy_required"},
      {FinalStatus::Error, "Partly.", "error|manual_copy_required"},
      {FinalStatus::Error, "", "error|pipeline_failed"},
      {FinalStatus::NoText, "", "no_text|no_text"},
      {FinalStatus::Dismissed, "", "dismissed|cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // A new session for each case, since a second final for the same session and task would
    // conflict with the one before.
    id = new_id();
    ASSERT_TRUE(store.save_recording_selection(id, kAccountA, mode, "voice").has_value());
    auto f = final_of(c.text, c.status, false);
    // The same details go with every status, and the last check expects them stored even for
    // Completed, so a finished text can carry the reason its cleanup was refused.
    const VoiceFinalError error{"cleanup", "smart_cleanup_failed", "cleanup was refused"};
    auto answer = store.commit_retained_voice_final_with_error(f, error, always);
    ASSERT_TRUE(answer.has_value()) << answer.error().report();
    EXPECT_EQ(*answer, (VoiceFinalCommit{Kind::Committed, false}));
    EXPECT_EQ(value(fmt::format("SELECT status || '|' || delivery_method FROM history WHERE session_id='{}'", id)),
              c.expected);
    EXPECT_EQ(value(fmt::format("SELECT processing_stage || '|' || error_code || '|' || error_message FROM history "
                                "WHERE session_id='{}'",
                                id)),
              "cleanup|smart_cleanup_failed|cleanup was refused");
  }
}

TEST_F(VoiceFinalCommitTest, InvalidFinalsAreRefusedBeforeAnyWrite) {
  struct Case {
    RetainedVoiceFinal f;
    std::string message;
  };
  auto blank_task = final_of();
  // An ASCII space followed by an ideographic space: the check for blank text has to know Unicode
  // white space too.
  blank_task.task_id = " \u3000";
  auto processing = final_of();
  processing.status = FinalStatus::Processing;
  auto versioned_blank = final_of("", FinalStatus::Error, false);
  // Set by hand, because final_of() derives false from an empty text.
  versioned_blank.append_output_version = true;
  // An Error final may have empty text, as the previous test shows, but not if it also claims
  // delivery or asks for an output version. Completed needs text in any case, and spaces alone do
  // not count.
  const std::vector<Case> cases = {
      {blank_task, "voice final task id is empty"},
      {processing, "voice final history status is not terminal"},
      {final_of("  ", FinalStatus::Completed, false), "voice final text is empty"},
      {final_of("", FinalStatus::Error, true), "voice final text is empty"},
      {versioned_blank, "voice final text is empty"},
  };
  for (const auto& c : cases) {
    auto answer = commit(c.f);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message(), c.message);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 0);
  EXPECT_FALSE(store.annotate_voice_delivery(kAccountA, id, "task-1", "pasted").has_value());
}

TEST_F(VoiceFinalCommitTest, ALateFinalAfterATimeOutIsStoredWithoutClaim) {
  // The time-out writes a row of its own with empty texts and task-1 as its operation. That
  // operation id is what later lets the late final in and keeps task-2 out.
  ASSERT_EQ(store.mark_voice_finish_timeout(kAccountA, id, "task-1", mode), true);
  EXPECT_EQ(row(), "error|pipeline_failed|||task-1");
  EXPECT_EQ(value(fmt::format("SELECT error_code FROM history WHERE session_id='{}'", id)), "timeout");
  // Another operation's final may not take the row.
  EXPECT_EQ(commit(final_of("Other.", FinalStatus::Completed, true, "task-2"))->kind, Kind::Skipped);
  auto late = commit(final_of());
  ASSERT_TRUE(late.has_value()) << late.error().report();
  // The final asked for the claim, but after a time-out it is refused: the text is saved for
  // copying and must not be inserted automatically.
  EXPECT_EQ(*late, (VoiceFinalCommit{Kind::Committed, false}));
  EXPECT_EQ(row(), "completed|manual_copy_required|hello world|Hello world.|task-1");
  EXPECT_FALSE(claim());
  EXPECT_EQ(value("SELECT auto_delivery_claimed FROM voice_final_commits"), "0");
  // Once committed the row is terminal: no second time-out.
  EXPECT_EQ(store.mark_voice_finish_timeout(kAccountA, id, "task-1", mode), false);
}

TEST_F(VoiceFinalCommitTest, TheClaimSurvivesTheApplicationsOwnWritesAndEndsWithAnyOther) {
  ASSERT_EQ(*commit(final_of()), (VoiceFinalCommit{Kind::Committed, true}));
  EXPECT_TRUE(claim());

  // Storing the audio path and the cleanup context carry the claim forward.
  {
    // Read before the update, because keep_voice_delivery_revision needs the revision the row had
    // before the application's own write.
    const auto previous = count(fmt::format("SELECT customer_revision FROM history WHERE session_id='{}'", id));
    auto connection = connect(store);
    ASSERT_TRUE(connection.execute(fmt::format("UPDATE history SET audio_path='/x.wav' WHERE session_id='{}'", id)));
    ASSERT_TRUE(voice_finish::keep_voice_delivery_revision(connection, id, previous).has_value());
    EXPECT_TRUE(claim());
  }
  context::cleanup::CleanupContextV1 context;
  context.document.window_title = context::cleanup::TextFragment{"Notes"};
  // This call carries the claim forward by itself; only the direct SQL update above needs the
  // separate step.
  ASSERT_EQ(store.persist_cleanup_context(id, context, kAccountA).value(), true);
  EXPECT_TRUE(claim());
  // A view-state change of the entry ends it.
  exec(store, fmt::format("UPDATE history_view_state SET show_original=1 WHERE history_id="
                          "(SELECT id FROM history WHERE session_id='{}')",
                          id));
  EXPECT_FALSE(claim());
  // A lost claim is an ordinary outcome, so the answer is false and not an error.
  EXPECT_EQ(store.annotate_voice_delivery(kAccountA, id, "task-1", "clipboard"), false);
}

TEST_F(VoiceFinalCommitTest, AnnotationSpendsTheClaimOnce) {
  ASSERT_EQ(commit(final_of())->kind, Kind::Committed);
  // Method names are case-sensitive. An unknown one is an error and leaves the claim unspent,
  // since the valid call that follows still succeeds.
  auto bad = store.annotate_voice_delivery(kAccountA, id, "task-1", "Clipboard");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid voice delivery method");
  EXPECT_EQ(store.annotate_voice_delivery(kAccountA, id, "task-1", "paste_unconfirmed"), true);
  EXPECT_EQ(value(fmt::format("SELECT delivery_method FROM history WHERE session_id='{}'", id)), "paste_unconfirmed");
  EXPECT_FALSE(claim());
  // The first annotation used up the claim, so a second one cannot replace the recorded method.
  EXPECT_EQ(store.annotate_voice_delivery(kAccountA, id, "task-1", "auto_insert"), false);
}

TEST_F(VoiceFinalCommitTest, FingerprintMatchesAnIndependentDigest) {
  const auto french = selection(output_mode::OutputMode::CleanupTranslate, "fr");
  RetainedVoiceFinal f{.account = kAccountA, .session_id = id, .task_id = "t", .target_app = "Notes",
                       .raw_text = "hello wrold", .final_text = "Hello world.", .selection = french};
  // The literals pin the fields and layout being hashed. Digests are stored with the commits, so
  // changing the layout would stop existing rows from matching the same final.
  EXPECT_EQ(hex(voice_finish::final_fingerprint(f)),
            "d0cf05e63548f716fab63e4dbba2fab0cd511191b2737fb2cba437c7243c4dc4");
  // No target language hashes an empty text of length 0.
  const auto raw = selection(output_mode::OutputMode::Raw);
  RetainedVoiceFinal g{.account = kAccountA, .session_id = id, .task_id = "t", .target_app = "Notes",
                       .raw_text = "h\xc3\xa9llo", .final_text = "", .selection = raw, .status = FinalStatus::Error};
  EXPECT_EQ(hex(voice_finish::final_fingerprint(g)),
            "d6e713fdc806caad883a59b55528b46c9c24cf5352f3ab21fa4d0a009d18dbe6");
  // The stored digest is that one, and the owner's language is set to NULL.
  id = new_id();
  ASSERT_TRUE(store.save_recording_selection(id, kAccountA, french, "voice").has_value());
  // The stored digest below equals the one computed under the earlier session id, so the session
  // is not part of the fingerprint.
  g.session_id = id;
  ASSERT_EQ(commit(g)->kind, Kind::Committed);
  EXPECT_EQ(value("SELECT lower(hex(fingerprint)) FROM voice_final_commits"),
            "d6e713fdc806caad883a59b55528b46c9c24cf5352f3ab21fa4d0a009d18dbe6");
  // The owner was saved with cleanup and French; the commit replaces both with the selection of
  // the final.
  EXPECT_EQ(value(fmt::format("SELECT output_mode || '|' || COALESCE(target_language, 'NULL') FROM recording_owners "
                              "WHERE session_id='{}'",
                              id)),
            "raw|NULL");
}

TEST_F(VoiceFinalCommitTest, DiscardedForeignOrStaleFinishesWriteNothing) {
  // Another account.
  auto foreign = final_of();
  foreign.account = kAccountB;
  EXPECT_EQ(commit(foreign)->kind, Kind::Skipped);
  EXPECT_EQ(store.begin_voice_finish_attempt(kAccountB, id, std::nullopt, "task-2"), false);
  EXPECT_EQ(store.mark_voice_finish_timeout(kAccountB, id, "task-1", mode), false);
  EXPECT_EQ(store.owns_undiscarded_voice_recording(kAccountB, id, std::nullopt), false);
  // The caller's work went stale under the lock, or right before the commit.
  int asks = 0;
  EXPECT_EQ(commit(final_of(), [] { return false; })->kind, Kind::Skipped);
  // The callback answers true on the first question and false on the second, so this commit is
  // given up at its last step and its writes must be undone.
  EXPECT_EQ(commit(final_of(), [&] { return ++asks < 2; })->kind, Kind::Skipped);
  EXPECT_EQ(asks, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 0);
  EXPECT_EQ(commits(), 0);
  EXPECT_EQ(value(fmt::format("SELECT managed_finishing FROM pending_recordings WHERE session_id='{}'", id)), "0");

  // A committed, then discarded recording.
  ASSERT_EQ(commit(final_of())->kind, Kind::Committed);
  exec(store, fmt::format("UPDATE recording_owners SET discarded=1 WHERE session_id='{}'", id));
  const auto before = row();
  // An identical final would normally answer AlreadyCommitted; the discarded owner takes
  // precedence over that.
  EXPECT_EQ(commit(final_of())->kind, Kind::Skipped);
  EXPECT_EQ(store.voice_delivery_claim_current(kAccountA, id, "task-1"), false);
  EXPECT_EQ(store.annotate_voice_delivery(kAccountA, id, "task-1", "clipboard"), false);
  EXPECT_EQ(store.begin_voice_finish_attempt(kAccountA, id, "task-1", "task-2"), false);
  EXPECT_EQ(store.mark_voice_finish_timeout(kAccountA, id, "task-1", mode), false);
  EXPECT_EQ(row(), before);
}

TEST_F(VoiceFinalCommitTest, RetentionZeroKeepsNothing) {
  set_retention("0");
  EXPECT_EQ(commit(final_of())->kind, Kind::NotRetained);
  // The attempt may go ahead although no history row is staged for it, as the count at the end
  // shows.
  EXPECT_EQ(store.begin_voice_finish_attempt(kAccountA, id, std::nullopt, "task-2"), true);
  EXPECT_EQ(store.mark_voice_finish_timeout(kAccountA, id, "task-1", mode), false);
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 0);
}

TEST_F(VoiceFinalCommitTest, ARetryReopensTheRowForTheNewOperation) {
  ASSERT_EQ(commit(final_of("Done.", FinalStatus::Error, false))->kind, Kind::Committed);
  // Only the operation that holds the row may hand it over.
  EXPECT_EQ(store.begin_voice_finish_attempt(kAccountA, id, "task-9", "task-2"), false);
  // The third argument names the operation expected to hold the row, the fourth the one taking
  // over.
  EXPECT_EQ(store.begin_voice_finish_attempt(kAccountA, id, std::string_view("task-1"), "task-2"), true);
  // The earlier texts stay in the row while the retry runs; only status, delivery method and
  // operation change.
  EXPECT_EQ(row(), "processing|pending|hello world|Done.|task-2");
  EXPECT_EQ(store.owns_undiscarded_voice_recording(kAccountA, id, std::string_view("task-1")), false);
  EXPECT_EQ(store.owns_undiscarded_voice_recording(kAccountA, id, std::string_view("task-2")), true);
  auto retried = commit(final_of("Again.", FinalStatus::Completed, true, "task-2"));
  ASSERT_TRUE(retried.has_value()) << retried.error().report();
  EXPECT_EQ(*retried, (VoiceFinalCommit{Kind::Committed, true}));
  // Commits are kept per task, so the retry adds a second record for the session and does not
  // conflict with task-1.
  EXPECT_EQ(commits(), 2);
  // A recording without a row gets a staged one.
  id = new_id();
  ASSERT_TRUE(store.save_recording_selection(id, kAccountA, mode, "voice").has_value());
  // With no row yet there is no holder to name, hence nullopt.
  EXPECT_EQ(store.begin_voice_finish_attempt(kAccountA, id, std::nullopt, "task-3"), true);
  EXPECT_EQ(row(), "processing|pending|||task-3");
}

TEST_F(VoiceFinalCommitTest, CleanupOfAFinalizedCaptureNeedsAudioAndATerminalStatus) {
  ASSERT_EQ(commit(final_of())->kind, Kind::Committed);
  // The final is already Completed, so the audio path is the one condition that changes between
  // the two cleanup calls.
  store.cleanup_finalized_voice_capture(id);
  EXPECT_TRUE(std::filesystem::exists(spool(id)));  // no audio path yet
  exec(store, fmt::format("UPDATE history SET audio_path='/x.wav' WHERE session_id='{}'", id));
  store.cleanup_finalized_voice_capture(id);
  EXPECT_FALSE(std::filesystem::exists(spool(id)));
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM pending_recordings WHERE session_id='{}'", id)), 0);
}

}  // namespace
}  // namespace parlino::history
