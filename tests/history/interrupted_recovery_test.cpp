// Recovery of recordings that an earlier process left pending.
#include <fmt/format.h>

#include "history/audio_archive.h"
#include "history/recovery.h"
#include "history/voice_finish.h"
#include "history/wav.h"
#include "durability_fixture.h"

namespace parlino::history {
namespace {

using test::kAccountA;
using test::kAccountB;
using test::selection;

// Checks what store.recover_interrupted does with recordings that a run other than this one began.
// A test first builds the state: pending() begins a capture and rewrites its run_id to this
// constant, then history_row() and wav_of() add a history row and a WAV file where the case needs
// them. After recover(), row() shows the history side of the result and settled() shows whether
// the spool and the pending row are gone. All helpers work on the fixture's one store, so an entry
// that one step leaves pending is met again by the next recover() in the same test.
constexpr std::string_view kEarlierRun = "11111111-2222-4333-8444-555555555555";

class InterruptedRecoveryTest : public test::DurabilityTest {
 protected:
  // A recording that an earlier run began: owner and pending rows and a spool of `spool_bytes`
  // (none when negative).
  std::string pending(bool managed, long spool_bytes, std::string_view account = kAccountA,
                      std::string_view created_at = "2026-01-01T00:00:00+00:00") {
    const auto id = new_id();
    auto begun = store.begin_capture_recovery(id, account, "Notes", selection());
    EXPECT_TRUE(begun.has_value() && begun->has_value());
    // begin_capture_recovery stamps the row with this process's run ID, and recovery passes over
    // such rows. Without this update the tests would find nothing to restore. created_at is set
    // too, because it decides the order in which entries are handled.
    exec(store, fmt::format("UPDATE pending_recordings SET run_id='{}', managed_finishing={}, created_at='{}' "
                            "WHERE session_id='{}'",
                            kEarlierRun, managed ? 1 : 0, created_at, id));
    // Begin has already created an empty spool, so "no spool" means removing it, while a size of 0
    // leaves an empty file.
    if (spool_bytes < 0)
      std::filesystem::remove(spool(id));
    else
      write_file(spool(id), static_cast<std::size_t>(spool_bytes));
    return id;
  }
  // A missing audio path goes in as an unquoted NULL, not as the text 'NULL', so that row() can
  // tell the two states apart through COALESCE.
  void history_row(const std::string& id, std::string_view delivery, std::string_view status,
                   std::optional<std::filesystem::path> audio = std::nullopt, std::string_view error_code = "") {
    exec(store, fmt::format("INSERT INTO history (created_at, raw_text, clean_text, target_app, delivery_method, "
                            "session_id, status, audio_path, error_code) VALUES ('2026-01-01T00:00:00Z', 'r', 'c', "
                            "'Notes', '{}', '{}', '{}', {}, '{}')",
                            delivery, id, status, audio ? fmt::format("'{}'", audio->string()) : "NULL", error_code));
  }
  std::filesystem::path wav_of(const std::string& id, std::size_t samples = 4) {
    EXPECT_EQ(wav::write_atomic(store.recordings_dir(), id, std::vector<std::int16_t>(samples, 1)).has_value(), true);
    return wav::final_path(store.recordings_dir(), id);
  }
  // In SQL, joining text with NULL gives NULL, so one missing audio path would blank the whole
  // line without the COALESCE. The fields are status, delivery method, error code, raw text, audio
  // path and duration, as in "error|pipeline_failed|interrupted|r|<path>|2".
  std::string row(const std::string& id) {
    return value(fmt::format("SELECT status || '|' || delivery_method || '|' || error_code || '|' || raw_text || '|' "
                             "|| COALESCE(audio_path, 'NULL') || '|' || duration_ms FROM history "
                             "WHERE session_id='{}'",
                             id));
  }
  // Both halves must be gone: a leftover spool or a leftover pending row alone already counts as
  // not settled.
  bool settled(const std::string& id) {
    return !std::filesystem::exists(spool(id)) &&
           count(fmt::format("SELECT COUNT(*) FROM pending_recordings WHERE session_id='{}'", id)) == 0;
  }
  // A failed run yields 999, a count no test expects, so the caller's comparison fails as well
  // instead of passing on a default of 0.
  std::size_t recover(std::string_view account = kAccountA) {
    auto restored = store.recover_interrupted(account);
    EXPECT_TRUE(restored.has_value()) << restored.error().report();
    return restored.value_or(999);
  }
  std::string wav_text(const std::string& id) { return wav::final_path(store.recordings_dir(), id).string(); }
};

// Spool bytes are 16-bit samples at 16 per millisecond. A spool of 64 bytes holds 32 samples and
// gives a duration of 2, one of 3 bytes holds a single whole sample and gives 0, and one of a
// single byte holds no sample and counts as empty.
TEST_F(InterruptedRecoveryTest, EveryStateOfAnEarlierRunRecording) {
  struct Case {
    std::string name;
    std::function<std::string()> arrange;
    bool counted;
    bool settled;
    std::function<std::string(const std::string&)> row;  // the row afterwards ("<none>": no row)
  };
  auto none = [](const std::string&) { return std::string("<none>"); };
  const std::vector<Case> cases = {
      {"owner discarded",
       [&] {
         // The spool holds audio, yet the owner's discarded flag wins: spool and pending row go
         // and no history row appears.
         auto id = pending(false, 64);
         exec(store, fmt::format("UPDATE recording_owners SET discarded=1 WHERE session_id='{}'", id));
         return id;
       },
       false, true, none},
      {"audio present, managed, in flight",
       [&] {
         // The row already has its WAV, so the spool is not saved again. The expected duration
         // stays at the row's own 0, where 64 bytes from the spool would have given 2.
         auto id = pending(true, 64);
         history_row(id, "pending", "processing", wav_of(id));
         return id;
       },
       true, true,
       [&](const std::string& id) { return fmt::format("error|pipeline_failed|interrupted|r|{}|0", wav_text(id)); }},
      {"audio present, managed, still pending",
       [&] {
         // Differs from the case before in the status alone. A row that is still 'pending' is left
         // as it is, with its spool and pending row.
         auto id = pending(true, 64);
         history_row(id, "pending", "pending", wav_of(id));
         return id;
       },
       false, false, [&](const std::string& id) { return fmt::format("pending|pending||r|{}|0", wav_text(id)); }},
      {"audio present, not managed",
       [&] {
         // The finished row already names a WAV, so this is cleanup alone: the entry is settled
         // but not counted as restored.
         auto id = pending(false, 64);
         history_row(id, "manual_copy_required", "completed", wav_of(id));
         return id;
       },
       false, true,
       [&](const std::string& id) { return fmt::format("completed|manual_copy_required||r|{}|0", wav_text(id)); }},
      {"no audio, finished, not managed",
       [&] {
         // With no WAV in the row, the spool is the audio's one copy here, so it must stay.
         auto id = pending(false, 64);
         history_row(id, "manual_copy_required", "completed");
         return id;
       },
       false, false, [](const std::string&) { return std::string("completed|manual_copy_required||r|NULL|0"); }},
      {"no audio, no row, no spool", [&] { return pending(false, -1); }, false, true, none},
      {"one byte is empty", [&] { return pending(false, 1); }, false, true, none},
      {"managed, row in flight",
       [&] {
         // Here the WAV is made from the spool, which is why the duration becomes 2 (32 samples at
         // 16 per millisecond).
         auto id = pending(true, 64);
         history_row(id, "pending", "processing");
         return id;
       },
       true, true,
       [&](const std::string& id) { return fmt::format("error|pipeline_failed|interrupted|r|{}|2", wav_text(id)); }},
      {"managed, timed out without audio",
       [&] {
         // The row already carries an error, so recovery adds the audio and keeps "timeout"
         // instead of writing "interrupted".
         auto id = pending(true, 64);
         history_row(id, "pipeline_failed", "error", std::nullopt, "timeout");
         return id;
       },
       true, true, [&](const std::string& id) { return fmt::format("error|pipeline_failed|timeout|r|{}|2", wav_text(id)); }},
      {"managed, committed without audio",
       [&] {
         auto id = pending(true, 64);
         history_row(id, "manual_copy_required", "completed");
         // The commit row takes its first value from the history row's id, so the history row has
         // to be inserted first. With the commit in place the row stays "completed" and just gains
         // its audio.
         exec(store, fmt::format("INSERT INTO voice_final_commits VALUES ((SELECT id FROM history WHERE "
                                 "session_id='{}'), 't', zeroblob(32), 0, 0)",
                                 id));
         return id;
       },
       true, true,
       [&](const std::string& id) { return fmt::format("completed|manual_copy_required||r|{}|2", wav_text(id)); }},
      {"not managed, no row", [&] { return pending(false, 3); }, true, true,
       [&](const std::string& id) { return fmt::format("error|pending|interrupted||{}|0", wav_text(id)); }},
  };
  // The cases share one store. The two that stay unsettled are still pending while later cases
  // run, so the counts of 0 or 1 also show that they are passed over again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = c.arrange();
    EXPECT_EQ(recover(), c.counted ? 1u : 0u);
    EXPECT_EQ(settled(id), c.settled);
    EXPECT_EQ(row(id), c.row(id));
    EXPECT_EQ(recover(), 0u);  // a second run restores nothing more
  }
}

TEST_F(InterruptedRecoveryTest, ALiveWriterAnotherAccountAndThisRunAreLeftAlone) {
  const auto held = pending(false, 64);
  // Marks the spool as still being written, which keeps recovery away from it until live.stop().
  test::LiveWriter live(spool(held));
  const auto foreign = pending(false, 64, kAccountB);
  // Keeps the run ID of this process, unlike the entries made by pending(), and has 64 bytes of
  // audio that could be restored.
  const auto current = new_id();
  ASSERT_TRUE(store.begin_capture_recovery(current, kAccountA, "Notes", selection()));
  write_file(spool(current), 64);
  // A pending row whose owner names another account.
  const auto mismatched = pending(false, 64);
  exec(store, fmt::format("UPDATE recording_owners SET account='{}' WHERE session_id='{}'", kAccountB, mismatched));

  EXPECT_EQ(recover(), 0u);
  for (const auto& id : {held, foreign, current, mismatched}) EXPECT_FALSE(settled(id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 0);
  live.stop();
  // Only the held recording is restored now that its writer has stopped; the current run's entry
  // and the mismatched one are still passed over.
  EXPECT_EQ(recover(), 1u);
  EXPECT_TRUE(settled(held));
  EXPECT_EQ(recover(kAccountB), 1u);
  EXPECT_TRUE(settled(foreign));
  // Its pending row names account A and its owner row account B, so neither account's run picks it
  // up.
  EXPECT_FALSE(settled(mismatched));
}

TEST_F(InterruptedRecoveryTest, SpoolSizesAtTheCaptureLimit) {
  const auto largest = pending(false, 0, kAccountA, "2026-01-01T00:00:01+00:00");
  // Sets the length directly, with zeros as content, instead of building a buffer of that size.
  std::filesystem::resize_file(spool(largest), 57'600'000);
  EXPECT_EQ(recover(), 1u);
  // The WAV is the spool's 57,600,000 bytes plus a 44-byte header.
  EXPECT_EQ(std::filesystem::file_size(wav::final_path(store.recordings_dir(), largest)), 57'600'044u);
  // 57,600,000 bytes are 28,800,000 samples, and at 16 per millisecond that is 1,800,000 ms, or 30
  // minutes.
  EXPECT_EQ(value(fmt::format("SELECT duration_ms FROM history WHERE session_id='{}'", largest)), "1800000");
  std::filesystem::remove(wav::final_path(store.recordings_dir(), largest));

  // An entry failing on its own data stays pending; the later ones are still restored.
  const auto too_large = pending(false, 0, kAccountA, "2026-01-01T00:00:02+00:00");
  // One byte above the largest size that was just accepted.
  std::filesystem::resize_file(spool(too_large), 57'600'001);
  const auto later = pending(false, 8, kAccountA, "2026-01-01T00:00:03+00:00");
  // The earliest created_at puts this entry ahead of the other two. Its owner row names the same
  // account, so it reaches the ID check instead of being passed over as a mismatch.
  exec(store, fmt::format("INSERT INTO pending_recordings (session_id, account, target_app, created_at, run_id) "
                          "VALUES ('not-a-uuid', '{0}', 'Notes', '2026-01-01T00:00:00+00:00', '{1}');"
                          "INSERT INTO recording_owners (session_id, account) VALUES ('not-a-uuid', '{0}')",
                          kAccountA, kEarlierRun));
  auto run = store.recover_interrupted(kAccountA);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), "invalid capture ID");  // the first failing entry's error
  EXPECT_TRUE(settled(later));
  EXPECT_EQ(row(later), fmt::format("error|pending|interrupted||{}|0", wav_text(later)));
  EXPECT_FALSE(settled(too_large));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_recordings WHERE session_id='not-a-uuid'"), 1);
  exec(store, "DELETE FROM pending_recordings WHERE session_id='not-a-uuid'");
  // With the malformed entry deleted, the oversized one is the first to fail, so its error
  // surfaces now.
  run = store.recover_interrupted(kAccountA);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), "interrupted recording exceeds capture limit");
}

TEST_F(InterruptedRecoveryTest, KeepGoingIsAskedBeforeOpeningBeforeEachEntryAndAfterTheSpoolRead) {
  const auto first = pending(false, 8);
  const auto other = pending(false, 8, kAccountB);
  set_retention("0");
  // False from the start: not even the retention is read, so nothing is discarded.
  auto run = store.recover_interrupted_while(kAccountA, [] { return false; });
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(*run, 0u);
  EXPECT_FALSE(settled(first));
  EXPECT_FALSE(settled(other));

  set_retention("50");
  int asked = 0;
  // Answers true, true, then false. Account B's entry adds no question, since the run is for
  // account A.
  run = store.recover_interrupted_while(kAccountA, [&] { return ++asked < 3; });
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(*run, 0u);
  EXPECT_EQ(asked, 3);  // at the start, before the entry, after reading its spool
  // Stopping after the read saves nothing and removes nothing, so a later run can start over from
  // the same spool.
  EXPECT_FALSE(settled(first));
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 0);

  // Retention 0 discards the pending recordings of every account.
  set_retention("0");
  EXPECT_EQ(recover(), 0u);
  EXPECT_TRUE(settled(first));
  EXPECT_TRUE(settled(other));
  // Discarding removes the spool and the pending row but keeps the owner row, now flagged.
  EXPECT_EQ(count("SELECT COUNT(*) FROM recording_owners WHERE discarded=1"), 2);
}

TEST_F(InterruptedRecoveryTest, ARestoredRecordingIsSavedAndMarkedTogether) {
  const auto id = pending(false, 8);
  // The trigger fires on an UPDATE that sets error_code, not on an INSERT. It therefore lets the
  // save through and fails the step that marks the row as interrupted.
  exec(store, "CREATE TRIGGER refuse_mark BEFORE UPDATE OF error_code ON history WHEN NEW.error_code='interrupted' "
              "BEGIN SELECT RAISE(ABORT, 'mark refused'); END");
  auto run = store.recover_interrupted(kAccountA);
  ASSERT_FALSE(run.has_value());
  // The refused mark takes the save with it: no row, no file, and the recording still pending.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM history WHERE session_id='{}'", id)), 0);
  EXPECT_FALSE(std::filesystem::exists(wav::final_path(store.recordings_dir(), id)));
  EXPECT_FALSE(settled(id));
  exec(store, "DROP TRIGGER refuse_mark");
  // Nothing was lost in the failed run, so the same entry is restored in full once the mark can be
  // written.
  EXPECT_EQ(recover(), 1u);
  EXPECT_EQ(row(id), fmt::format("error|pending|interrupted||{}|0", wav_text(id)));
  EXPECT_TRUE(settled(id));
}

TEST_F(InterruptedRecoveryTest, InterruptingAStagedWavOfThisRunNeedsTheFlag) {
  const auto id = new_id();
  ASSERT_TRUE(store.begin_capture_recovery(id, kAccountA, "Notes", selection()));
  ASSERT_EQ(store.save_finishing_voice_audio(kAccountA, id, std::vector<std::int16_t>(16, 1), "Notes"),
            AudioArchiveOutcome::Saved);
  // The recording belongs to this run, so it is refused while the flag is true. This call and the
  // next must change nothing, or the third would have no staged row left to interrupt.
  EXPECT_EQ(store.interrupt_staged_wav(kAccountA, id, true), false);
  EXPECT_EQ(store.interrupt_staged_wav(kAccountB, id, false), false);
  EXPECT_EQ(store.interrupt_staged_wav(kAccountA, id, false), true);
  // 16 samples at 16 per millisecond give the duration of 1.
  EXPECT_EQ(row(id), fmt::format("error|pipeline_failed|interrupted||{}|1", wav_text(id)));
  EXPECT_TRUE(settled(id));
}

TEST_F(InterruptedRecoveryTest, PreviousArchivesAreSettled) {
  std::filesystem::create_directories(store.recordings_dir());
  const auto kept = new_id(), restored = new_id();
  const auto dir = store.recordings_dir();
  // The three sizes tell the files apart afterwards: 50 means the final file was kept, 70 that the
  // previous one took its place.
  write_file(wav::final_path(dir, kept), 50);
  write_file(wav::previous_path(dir, kept), 60);
  write_file(wav::previous_path(dir, restored), 70);
  store.settle_previous_archives();
  // Where a final file exists, the previous one is dropped; where it is missing, the previous one
  // is moved to its name.
  EXPECT_FALSE(std::filesystem::exists(wav::previous_path(dir, kept)));
  EXPECT_EQ(std::filesystem::file_size(wav::final_path(dir, kept)), 50u);
  EXPECT_FALSE(std::filesystem::exists(wav::previous_path(dir, restored)));
  EXPECT_EQ(std::filesystem::file_size(wav::final_path(dir, restored)), 70u);
}

}  // namespace
}  // namespace parlino::history
