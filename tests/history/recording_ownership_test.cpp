// Owner rows, pending rows and capture spools of recordings.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "audio/recovery.h"
#include "core/channel.h"
#include "core/io_error.h"
#include "core/sqlite.h"
#include "history/audio_archive.h"
#include "history/recovery.h"
#include "durability_fixture.h"

namespace parlino::history {
namespace {

using namespace std::chrono_literals;
using test::kAccountA;
using test::kAccountB;
using test::selection;

// Checks how a recording is claimed, kept and let go across three places: its recording_owners
// row, its pending_recordings row and its spool file. Beginning a capture writes all three, and
// saving a selection first fixes the account, output mode, language and entry kind that later
// calls are compared with. Discarding, completing the writer or clearing removes the spool and the
// pending row under the conditions tested here, while the owner row stays behind. The tests call
// the store and then read the rows with SQL and the spool from disk, so refused calls are also
// checked for leaving things unchanged.
class RecordingOwnershipTest : public test::DurabilityTest {
 protected:
  std::string owner_row(const std::string& id) {
    return value(fmt::format(
        "SELECT account || '|' || discarded || '|' || output_mode || '|' || COALESCE(target_language, 'NULL') || '|' "
        "|| entry_kind FROM recording_owners WHERE session_id='{}'",
        id));
  }
  std::int64_t pending_rows(const std::string& id) {
    return count(fmt::format("SELECT COUNT(*) FROM pending_recordings WHERE session_id='{}'", id));
  }
  // The result has two layers: the outer one tells whether the call failed, the inner one whether
  // a spool was made, which is not so at retention 0. Either gap fails the test and gives an empty
  // path.
  std::filesystem::path begin(const std::string& id, std::string_view account = kAccountA) {
    auto path = store.begin_capture_recovery(id, account, "Notes", selection());
    EXPECT_TRUE(path.has_value()) << path.error().report();
    EXPECT_TRUE(path.has_value() && path->has_value());
    return path.has_value() && path->has_value() ? **path : std::filesystem::path();
  }
};

TEST_F(RecordingOwnershipTest, BeginWritesOwnerPendingRowAndAPrivateEmptySpool) {
  // With the directory gone, begin has to create it, so the 0700 checked below is the mode begin
  // itself gives.
  std::filesystem::remove_all(store.recordings_dir());
  const auto id = new_id();
  const auto path = begin(id);
  EXPECT_EQ(path, spool(id));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  EXPECT_EQ(mode_bits(path), 0600u);
  EXPECT_EQ(mode_bits(store.recordings_dir()), 0700u);
  EXPECT_EQ(owner_row(id), fmt::format("{}|0|smart_cleanup|NULL|voice", kAccountA));
  EXPECT_EQ(value(fmt::format("SELECT target_app || '|' || run_id || '|' || managed_finishing FROM pending_recordings "
                              "WHERE session_id='{}'",
                              id)),
            fmt::format("Notes|{}|0", recovery::run_id()));
  // "+00:00", with sub-second digits only when they are not zero.
  const auto created = value(fmt::format("SELECT created_at FROM pending_recordings WHERE session_id='{}'", id));
  EXPECT_TRUE(created.ends_with("+00:00")) << created;
  // "2026-01-01T00:00:00+00:00" has 19 + 6 = 25 characters. A dot and three digits after the
  // seconds make it 29, with the dot at index 19.
  EXPECT_TRUE(created.size() == 25 || (created.size() == 29 && created[19] == '.')) << created;
  EXPECT_EQ(recovery::run_id().size(), 36u);
  EXPECT_TRUE(Uuid::parse(recovery::run_id()));
}

// What is left behind shows the order of the steps. The empty account is refused before anything
// is written, while a malformed ID is refused after the owner row is in place.
TEST_F(RecordingOwnershipTest, BeginEdgeCases) {
  struct Case {
    std::string name;
    std::string_view account;
    std::function<void(const std::string& id)> arrange;
    std::string id_override;     // used instead of a fresh UUID when set
    std::string expected_error;  // empty: success without a spool
    bool owner_after;
  };
  const std::vector<Case> cases = {
      {"retention 0 keeps only the owner", kAccountA, [&](const std::string&) { set_retention("0"); }, "", "", true},
      {"not a UUID", kAccountA, nullptr, "not-a-uuid", "invalid capture ID", true},
      {"empty account", "", nullptr, "", "recording account unavailable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case sets retention to 0 in the shared store, and the later cases would then
    // succeed without a spool instead of reaching their errors.
    set_retention("50");
    const std::string id = c.id_override.empty() ? new_id() : c.id_override;
    if (c.arrange) c.arrange(id);
    auto begun = store.begin_capture_recovery(id, c.account, "Notes", selection());
    if (c.expected_error.empty()) {
      ASSERT_TRUE(begun.has_value()) << begun.error().report();
      // Success with an empty inner value: the call went well, but there is no spool to record
      // into.
      EXPECT_FALSE(begun->has_value());
    } else {
      ASSERT_FALSE(begun.has_value());
      EXPECT_EQ(begun.error().message(), c.expected_error);
    }
    EXPECT_FALSE(std::filesystem::exists(spool(id)));
    EXPECT_EQ(pending_rows(id), 0);
    EXPECT_EQ(owner_row(id) != "<none>", c.owner_after);
  }
}

TEST_F(RecordingOwnershipTest, BeginningTwiceFailsAndKeepsTheFirst) {
  const auto id = new_id();
  const auto path = begin(id);
  // Six bytes stand for captured audio, so a second begin that truncated the file would show up as
  // a size of 0.
  test::DurabilityTest::write_file(path, 6);
  auto again = store.begin_capture_recovery(id, kAccountA, "Other", selection());
  ASSERT_FALSE(again.has_value());
  const auto* io = again.error().find<IoError>();
  ASSERT_NE(io, nullptr) << again.error().report();
  // The spool is created exclusively, so an existing file is an error and is not reopened.
  EXPECT_EQ(io->os_error, EEXIST);
  EXPECT_EQ(std::filesystem::file_size(path), 6u);
  EXPECT_EQ(value(fmt::format("SELECT target_app FROM pending_recordings WHERE session_id='{}'", id)), "Notes");

  // Only the pending row left: no spool is made and the constraint error answers.
  std::filesystem::remove(path);
  again = store.begin_capture_recovery(id, kAccountA, "Other", selection());
  ASSERT_FALSE(again.has_value());
  const auto* sql = again.error().find<sqlite::SqliteError>();
  ASSERT_NE(sql, nullptr) << again.error().report();
  EXPECT_EQ(sql->extended_code, 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY
  EXPECT_FALSE(std::filesystem::exists(path));
  // The count of 1 shows that the failed insert neither added a second row nor took the first one
  // away.
  EXPECT_EQ(pending_rows(id), 1);
}

TEST_F(RecordingOwnershipTest, AnotherAccountIsRefusedEverywhereAndChangesNothing) {
  const auto id = new_id();
  begin(id);
  const std::string before = owner_row(id);
  const std::string_view message = recovery::kOwnedByAnotherAccount;
  // Begin returns an optional path and the other calls return nothing, so its result is reduced to
  // Result<void> to fit in one list. All four calls run before the first check.
  const std::vector<std::pair<std::string, Result<void>>> attempts = [&] {
    std::vector<std::pair<std::string, Result<void>>> out;
    auto begun = store.begin_capture_recovery(id, kAccountB, "Notes", selection());
    out.emplace_back("begin", begun ? Result<void>() : Result<void>(fail(begun.error())));
    out.emplace_back("save", store.save_recording_selection(id, kAccountB, selection(), "voice"));
    // Asks for another mode on purpose: had it gone through, the comparison with the earlier owner
    // row would show "raw".
    out.emplace_back("retarget",
                     store.retarget_recording_selection(id, kAccountB, selection(output_mode::OutputMode::Raw), "voice"));
    out.emplace_back("ensure", store.ensure_recording_owner(id, kAccountB));
    return out;
  }();
  for (const auto& [name, result] : attempts) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), message);
  }
  EXPECT_EQ(owner_row(id), before);
  EXPECT_TRUE(store.ensure_recording_owner(id, kAccountA).has_value());
  // Older recordings are owned through their voice statistics task.
  const auto older = new_id();
  // This recording has no owner row; the account in the voice task with the same ID decides
  // instead.
  exec(store, fmt::format("INSERT INTO statistics_tasks(kind, task_id, account, occurred_at) "
                          "VALUES ('voice', '{}', '{}', '2026-01-01T00:00:00Z')",
                          older, kAccountA));
  EXPECT_EQ(store.ensure_recording_owner(older, kAccountB).error().message(), message);
  EXPECT_TRUE(store.ensure_recording_owner(older, kAccountA).has_value());
  // An ID that neither table knows belongs to nobody yet, so any account passes.
  EXPECT_TRUE(store.ensure_recording_owner(new_id(), kAccountB).has_value());
}

TEST_F(RecordingOwnershipTest, TheFirstSavedSelectionIsFixed) {
  struct Case {
    std::string name;
    output_mode::OutputSelection second;
    std::string kind;
    bool accepted;
  };
  const auto first = selection(output_mode::OutputMode::CleanupTranslate, "fr");
  const std::vector<Case> cases = {
      {"same", first, "voice", true},
      {"other language", selection(output_mode::OutputMode::CleanupTranslate, "de"), "voice", false},
      {"no language", selection(output_mode::OutputMode::CleanupTranslate), "voice", false},
      {"other mode", selection(output_mode::OutputMode::RawTranslate, "fr"), "voice", false},
      {"other kind", first, "translation_shortcut", false},
  };
  // Each case takes a fresh ID, since the first saved selection would otherwise decide the outcome
  // of the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = new_id();
    ASSERT_TRUE(store.save_recording_selection(id, kAccountA, first, "voice").has_value());
    auto second = store.save_recording_selection(id, kAccountA, c.second, c.kind);
    if (c.accepted) {
      EXPECT_TRUE(second.has_value()) << second.error().report();
    } else {
      ASSERT_FALSE(second.has_value());
      EXPECT_EQ(second.error().message(), "recording selection already belongs to another attempt");
    }
    // Holds for accepted and refused cases alike: the second call does not rewrite the row.
    EXPECT_EQ(owner_row(id), fmt::format("{}|0|cleanup_translate|fr|voice", kAccountA));
  }
  // No language on both sides compares equal.
  const auto plain = new_id();
  ASSERT_TRUE(store.save_recording_selection(plain, kAccountA, selection(), "assistant").has_value());
  EXPECT_TRUE(store.save_recording_selection(plain, kAccountA, selection(), "assistant").has_value());
  // A capture begun first fixes the default kind "voice".
  const auto begun = new_id();
  // Account and selection match here, so the entry kind alone causes the refusal. A caller that
  // wants another kind has to save its selection before it begins the capture.
  begin(begun);
  EXPECT_EQ(store.save_recording_selection(begun, kAccountA, selection(), "assistant").error().message(),
            "recording selection already belongs to another attempt");
}

TEST_F(RecordingOwnershipTest, SelectionRequestChecksInOrder) {
  struct Case {
    std::string id;
    std::string_view account;
    std::string kind;
    std::string message;
  };
  const std::string good = new_id();
  // The first row is wrong in all three values and gets the account error, the second is wrong in
  // two and gets the kind error, and the third has just the ID wrong. "Voice" also shows that
  // kinds are case-sensitive.
  const std::vector<Case> cases = {
      {"bad", "", "nonsense", "recording account unavailable"},
      {"bad", kAccountA, "Voice", "invalid recording entry kind"},
      {"bad", kAccountA, "voice", "invalid recording attempt ID"},
      {good, kAccountA, "voice", "recording selection is not owned by this account"},  // retarget only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto retargeted = store.retarget_recording_selection(c.id, c.account, selection(), c.kind);
    ASSERT_FALSE(retargeted.has_value());
    EXPECT_EQ(retargeted.error().message(), c.message);
    // Saving is how a new ID gets its owner, so it would succeed here and leave a row behind;
    // retargeting needs a row that exists.
    if (c.id == good) continue;
    auto saved = store.save_recording_selection(c.id, c.account, selection(), c.kind);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message(), c.message);
  }
  // Retargeting an owned recording changes all three values.
  ASSERT_TRUE(store.save_recording_selection(good, kAccountA, selection(), "voice").has_value());
  ASSERT_TRUE(store.retarget_recording_selection(good, kAccountA, selection(output_mode::OutputMode::RawTranslate, "de"),
                                                 "translation_shortcut"));
  // Mode, language and kind are replaced, while the account and the discarded flag stay as they
  // were.
  EXPECT_EQ(owner_row(good), fmt::format("{}|0|raw_translate|de|translation_shortcut", kAccountA));
}

TEST_F(RecordingOwnershipTest, DiscardLeavesALiveWriterAloneAndToleratesAMissingSpool) {
  const auto id = new_id();
  const auto path = begin(id);
  {
    test::LiveWriter live(path);
    // Discarding succeeds although the spool has to stay, so success alone does not tell a caller
    // that the file is gone.
    EXPECT_TRUE(store.discard_capture_recovery(id).has_value());
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(pending_rows(id), 0);  // the row goes; the writer's own end removes its spool
    live.stop();
  }
  std::filesystem::remove(path);
  // Neither the file nor the pending row exists any more, so discarding a second time is harmless.
  EXPECT_TRUE(store.discard_capture_recovery(id).has_value());
  EXPECT_EQ(pending_rows(id), 0);
  EXPECT_EQ(store.discard_capture_recovery("nope").error().message(), "invalid capture ID");
  // Ids are texts: the upper-case form is another recording with another spool.
  const auto lower = new_id();
  begin(lower);
  std::string upper = lower;
  // The cast matters because std::toupper is undefined for negative values, which a plain char can
  // hold.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_NE(begin(upper), spool(lower));
  ASSERT_TRUE(store.discard_capture_recovery(upper).has_value());
  // Discarding the upper-case ID must leave the lower-case recording's spool and pending row in
  // place.
  EXPECT_TRUE(std::filesystem::exists(spool(lower)));
  EXPECT_EQ(pending_rows(lower), 1);
}

// The spool may go once a file named by the history row holds the audio, or once nothing is left
// to recover: the owner is discarded, retention is 0 or the pending row is gone. In the other
// cases it is still needed.
TEST_F(RecordingOwnershipTest, CompletingTheWriterKeepsTheSpoolUntilAWavHoldsTheAudio) {
  const auto wav = store.recordings_dir() / "held.wav";
  test::DurabilityTest::write_file(wav, 50);
  struct Case {
    std::string name;
    // Spliced into the INSERT as SQL text in the order delivery method, status, audio path, so the
    // values bring their own quotes.
    std::string history;  // the row's columns after session_id, or empty for no row
    std::function<void(const std::string&)> arrange;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"no history row", "", nullptr, true},
      {"awaiting a managed finish", fmt::format("'pending', 'processing', '{}'", wav.string()),
       [&](const std::string& id) {
         // The audio path names a real file here too, but the managed finish is still to come, so
         // the spool stays.
         exec(store, fmt::format("UPDATE pending_recordings SET managed_finishing=1 WHERE session_id='{}'", id));
       },
       true},
      {"no audio path", "'manual_copy_required', 'completed', NULL", nullptr, true},
      {"audio path names no file", "'manual_copy_required', 'completed', '/nonexistent/x.wav'", nullptr, true},
      {"audio path names a file", fmt::format("'manual_copy_required', 'completed', '{}'", wav.string()), nullptr,
       false},
      {"discarded owner", "", [&](const std::string& id) {
         exec(store, fmt::format("UPDATE recording_owners SET discarded=1 WHERE session_id='{}'", id));
       },
       false},
      {"retention 0", "", [&](const std::string&) { set_retention("0"); }, false},
      {"pending row gone", "", [&](const std::string& id) {
         exec(store, fmt::format("DELETE FROM pending_recordings WHERE session_id='{}'", id));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before begin(), which makes no spool at retention 0. The retention case changes
    // it only afterwards, through arrange.
    set_retention("50");
    const auto id = new_id();
    const auto path = begin(id);
    if (!c.history.empty())
      exec(store, fmt::format("INSERT INTO history (created_at, raw_text, clean_text, target_app, session_id, "
                              "delivery_method, status, audio_path) VALUES ('2026-01-01T00:00:00Z', '', '', 'Notes', "
                              "'{}', {})",
                              id, c.history));
    // Runs after begin() and the history insert, because the arrange steps update or delete rows
    // that must already exist.
    if (c.arrange) c.arrange(id);
    ASSERT_TRUE(store.complete_capture_writer(id).has_value());
    EXPECT_EQ(std::filesystem::exists(path), c.kept);
    // Spool and pending row share one fate: a row without its spool, or a spool without its row,
    // would fail here.
    EXPECT_EQ(pending_rows(id), c.kept ? 1 : 0);
  }
}

// An assistant question discards its recording as it ends, often while the spool's writer still
// drains: the writer's completion then removes the spool, and nothing is left to recover.
TEST_F(RecordingOwnershipTest, QuestionsDiscardedWhileTheirWriterRunsLeaveNothingToRecover) {
  auto [tx, rx] = rt::channel<audio::AudioEvent>();
  for (int question = 0; question < 10; ++question) {
    SCOPED_TRACE(question);
    const auto id = new_id();
    // Comes before begin(), which would fix the kind as "voice" and make this call fail.
    ASSERT_TRUE(store.save_recording_selection(id, kAccountA, selection(), "assistant"));
    const auto path = begin(id);
    auto pcm = std::make_shared<audio::SharedPcm>();
    // The samples are there before the writer starts, so it has audio to drain when the question
    // ends.
    pcm->data->assign(3200, 7);
    // Declared outside the writer's block because the completion callback uses them by reference
    // and may run after the writer object is gone. The wait below keeps them alive until it has
    // run.
    std::mutex mutex;
    std::condition_variable cv;
    bool completed = false;
    {
      auto writer = audio::recovery::CaptureRecovery::start(
          path, id, pcm, tx, std::make_shared<std::atomic<bool>>(false), [&, id] {
            EXPECT_TRUE(store.complete_capture_writer(id).has_value());
            // The lock is held through notify_all. If it were released earlier, the waiting test
            // could see completed, move on and destroy cv while it is still being notified.
            std::lock_guard lock(mutex);
            completed = true;
            cv.notify_all();
          });
      ASSERT_TRUE(writer) << writer.error().report();
      // The discard must meet an active writer. Without one it would remove the spool itself, and
      // the writer's completion would have nothing to show.
      ASSERT_TRUE(audio::recovery::is_active(path));
      ASSERT_TRUE(store.discard_capture_recovery(id).has_value());
      // The missing pending row is what later tells complete_capture_writer to remove the spool.
      EXPECT_EQ(pending_rows(id), 0);
    }  // the question's capture ends
    std::unique_lock lock(mutex);
    // The predicate covers a callback that finished before the wait began; 30 seconds is just the
    // upper bound for a stuck writer.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return completed; }));
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  auto restored = store.recover_interrupted(kAccountA);
  ASSERT_TRUE(restored) << restored.error().report();
  EXPECT_EQ(*restored, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 0);
}

// A recording this process still makes or finishes is left to its own finish.
TEST_F(RecordingOwnershipTest, ClearingPendingRecordingsDiscardsTheirOwners) {
  // a and b are plain pending recordings of two accounts, settled has already lost its pending
  // row, and live is protected as still finishing.
  const auto a = new_id(), b = new_id(), settled = new_id(), live = new_id();
  begin(a);
  begin(b, kAccountB);
  begin(settled);
  begin(live);
  ASSERT_TRUE(store.discard_capture_recovery(settled).has_value());
  // The result is kept in a local variable, so the protection is in force during both clearing
  // calls.
  auto protection = store.protect_finishing_recording(live);
  ASSERT_TRUE(protection.has_value());

  ASSERT_TRUE(store.clear_pending_recordings_for_account(std::string_view(kAccountB)).has_value());
  // Skipping the account's length leaves the three characters around the discarded flag: "|1|" is
  // discarded, "|0|" is not.
  EXPECT_EQ(owner_row(b).substr(kAccountB.size(), 3), "|1|");
  EXPECT_FALSE(std::filesystem::exists(spool(b)));
  EXPECT_TRUE(std::filesystem::exists(spool(a)));

  // Without an account the call covers every account, so a goes now, while live is still spared.
  ASSERT_TRUE(store.clear_pending_recordings_for_account(std::nullopt).has_value());
  EXPECT_EQ(owner_row(a).substr(kAccountA.size(), 3), "|1|");
  // Clearing works from the pending rows, and this recording has none, so its owner is not marked.
  EXPECT_EQ(owner_row(settled).substr(kAccountA.size(), 3), "|0|");
  EXPECT_FALSE(std::filesystem::exists(spool(a)));
  EXPECT_EQ(owner_row(live).substr(kAccountA.size(), 3), "|0|");
  EXPECT_TRUE(std::filesystem::exists(spool(live)));
  // group_concat joins all remaining IDs with commas, so equality with one ID proves that a single
  // row is left.
  EXPECT_EQ(value("SELECT group_concat(session_id) FROM pending_recordings"), live);
}

TEST_F(RecordingOwnershipTest, ManagedFinishInsertsOrTakesOverOnlyTheSameAccountsRow) {
  auto connection = connect(store);
  const auto fresh = new_id();
  // No pending row exists for this ID, so one is inserted with this run's ID and managed_finishing
  // already set.
  ASSERT_TRUE(recovery::mark_managed_finish(connection, fresh, kAccountA, "Mail").has_value());
  EXPECT_EQ(value(fmt::format("SELECT account || '|' || target_app || '|' || run_id || '|' || managed_finishing "
                              "FROM pending_recordings WHERE session_id='{}'",
                              fresh)),
            fmt::format("{}|Mail|{}|1", kAccountA, recovery::run_id()));

  const auto earlier = new_id();
  // A row as another run would leave it: other run ID, other target app, not managed.
  exec(store, fmt::format("INSERT INTO pending_recordings (session_id, account, target_app, created_at, run_id) "
                          "VALUES ('{}', '{}', 'Notes', '2026-01-01T00:00:00+00:00', 'old-run')",
                          earlier, kAccountA));
  // Taking over keeps created_at and replaces the target app, run ID and managed flag. With this
  // run's ID on it, recovery in this process passes the row over.
  ASSERT_TRUE(recovery::mark_managed_finish(connection, earlier, kAccountA, "Mail").has_value());
  EXPECT_EQ(value(fmt::format("SELECT created_at || '|' || target_app || '|' || run_id || '|' || managed_finishing "
                              "FROM pending_recordings WHERE session_id='{}'",
                              earlier)),
            fmt::format("2026-01-01T00:00:00+00:00|Mail|{}|1", recovery::run_id()));

  auto foreign = recovery::mark_managed_finish(connection, earlier, kAccountB, "Other");
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().message(), "finishing recording owner changed");
  // Still "Mail" and account A: the refused takeover wrote none of its values.
  EXPECT_EQ(value(fmt::format("SELECT account || '|' || target_app FROM pending_recordings WHERE session_id='{}'",
                              earlier)),
            fmt::format("{}|Mail", kAccountA));
}

}  // namespace
}  // namespace parlino::history
