// History rows of recordings that end outside the voice-finish commit.
#include <fmt/format.h>

#include "history/audio_archive.h"
#include "history/voice_finish.h"
#include "durability_fixture.h"

namespace parlino::history {
namespace {

using test::kAccountA;
using test::kAccountB;
using test::selection;

// Adds a one-line text view of a history row to the durability fixture, so that a test can compare
// a whole row at once.
class SessionRowsTest : public test::DurabilityTest {
 protected:
  // Joins the columns with '|' inside SQL. One NULL operand would turn the whole concatenation
  // into NULL, so audio_path is replaced by the word NULL when the row has no audio.
  std::string row(const std::string& id) {
    return value(fmt::format("SELECT raw_text || '|' || clean_text || '|' || target_app || '|' || delivery_method || "
                             "'|' || status || '|' || COALESCE(audio_path, 'NULL') || '|' || duration_ms || '|' || "
                             "source FROM history WHERE session_id='{}'",
                             id));
  }
};

TEST_F(SessionRowsTest, FinalizeCreatesOrOverwritesTheRow) {
  const auto fresh = new_id();
  ASSERT_TRUE(store.finalize_session(fresh, "raw", "clean", "Notes", "manual_copy_required", "completed"));
  EXPECT_EQ(row(fresh), "raw|clean|Notes|manual_copy_required|completed|NULL|0|speech");

  const auto with_audio = new_id();
  // The 320 samples show up below as a duration of 20, which is 16 samples per millisecond.
  ASSERT_EQ(store.save_audio_session(with_audio, std::vector<std::int16_t>(320, 1), "Notes", FinalStatus::Processing),
            true);
  const auto wav = (store.recordings_dir() / (with_audio + ".wav")).string();
  // Finalizing a session that already has a row replaces its texts, target app, delivery method
  // and status, here even with empty texts, but keeps the audio path and duration written by
  // save_audio_session.
  ASSERT_TRUE(store.finalize_session(with_audio, "", "", "Mail", "cancelled", "cancelled"));
  EXPECT_EQ(row(with_audio), fmt::format("||Mail|cancelled|cancelled|{}|20|speech", wav));

  const auto draft = new_id();
  // The delivery method `assistant_draft` also decides the source column; the two rows above got
  // `speech` there.
  ASSERT_TRUE(store.finalize_session(draft, "q", "q", "Notes", "assistant_draft", "completed"));
  EXPECT_EQ(row(draft), "q|q|Notes|assistant_draft|completed|NULL|0|assistant_draft");
}

TEST_F(SessionRowsTest, NothingIsWrittenForADiscardedRecordingOrWithoutRetention) {
  const auto discarded = new_id();
  // Saving the selection comes first because the UPDATE below needs a recording_owners row for
  // this session to mark as discarded.
  ASSERT_TRUE(store.save_recording_selection(discarded, kAccountA, selection(), "voice"));
  exec(store, fmt::format("UPDATE recording_owners SET discarded=1 WHERE session_id='{}'", discarded));
  // finalize_session reports success even when it skips the write, so a true result is no proof of
  // a row. The count at the end of the test is what shows that neither call stored one.
  EXPECT_TRUE(store.finalize_session(discarded, "a", "b", "Notes", "clipboard", "completed"));
  set_retention("0");
  EXPECT_TRUE(store.finalize_session(new_id(), "a", "b", "Notes", "clipboard", "completed"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 0);
}

TEST_F(SessionRowsTest, FinalizeAppliesTheRetentionAndRemovesPrunedAudio) {
  // With room for one row, finalizing the second session pushes out the first, together with its
  // audio file.
  set_retention("1");
  const auto old_id = new_id();
  ASSERT_EQ(store.save_audio_session(old_id, std::vector<std::int16_t>(4, 1), "Notes", FinalStatus::Dismissed), true);
  const auto old_wav = store.recordings_dir() / (old_id + ".wav");
  ASSERT_TRUE(store.finalize_session(new_id(), "a", "b", "Notes", "clipboard", "completed"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 1);
  EXPECT_FALSE(std::filesystem::exists(old_wav));
  // The pruned session is reported to the cleanup service in one call that names its session id,
  // not the id of the session just finalized.
  ASSERT_EQ(cleanup_calls.invalidated.size(), 1u);
  EXPECT_EQ(cleanup_calls.invalidated[0], std::vector<std::string>{old_id});
}

// set_session_failure fills in the failure columns of a row that exists and creates none, so a
// session must be finalized before its failure can be recorded.
TEST_F(SessionRowsTest, AFailureNeedsAnExistingRow) {
  const auto id = new_id();
  EXPECT_EQ(store.set_session_failure(id, "record", "no_audio", "").error().message(), "history session does not exist");
  ASSERT_TRUE(store.finalize_session(id, "", "", "Notes", "pipeline_failed", "error"));
  ASSERT_TRUE(store.set_session_failure(id, "record", "no_audio", "nothing was heard"));
  EXPECT_EQ(value(fmt::format("SELECT processing_stage || '|' || error_code || '|' || error_message FROM history "
                              "WHERE session_id='{}'",
                              id)),
            "record|no_audio|nothing was heard");
}

// A record of exactly `bytes` bytes in its compact form.
context::cleanup::CleanupContextV1 context_of(std::uint64_t bytes) {
  // Builds the other fields first, measures the record, then pads `before` with the bytes still
  // needed. `before` is set to empty text up front so that its own JSON overhead is part of the
  // measurement. `bytes` must be at least the size of that unpadded record, because the
  // subtraction is unsigned.
  context::cleanup::CleanupContextV1 record;
  record.document.window_title = context::cleanup::TextFragment{"Notes"};
  record.input.before = context::cleanup::TextFragment{""};
  auto repeat = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "中";
    return text;
  };
  // Up to 6000 bytes, `before` alone needs at most 2000 three-byte characters. For 12288 bytes the
  // two fields below take 9000, which leaves `before` fewer than 1096 characters.
  if (bytes > 6000) {  // within each field's character limit
    record.input.selected = context::cleanup::TextFragment{repeat(2000)};
    record.input.after = context::cleanup::TextFragment{repeat(1000)};
  }
  const auto need = bytes - record.payload_bytes();
  // The character is three bytes in UTF-8 and the remainder is filled with one-byte letters: a
  // need of 200 gives 66 characters and two letters, 198 + 2.
  record.input.before->text = repeat(need / 3) + std::string(need % 3, 'a');
  return record;
}

TEST_F(SessionRowsTest, ACleanupContextIsStoredOnceForItsAccountAndReadBackByIt) {
  // Creates a finalized row owned by `account` and returns its session id with its numeric row id.
  // `count` serves here to read that id as a number; nothing is counted.
  auto owned_row = [&](std::string_view account) {
    const auto id = new_id();
    EXPECT_TRUE(store.save_recording_selection(id, account, selection(), "voice"));
    EXPECT_TRUE(store.finalize_session(id, "raw", "clean", "Notes", "clipboard", "completed"));
    return std::pair(id, count(fmt::format("SELECT id FROM history WHERE session_id='{}'", id)));
  };
  const auto full = context_of(12288);
  ASSERT_EQ(full.payload_bytes(), 12288u);
  const auto [id, history_id] = owned_row(kAccountA);
  EXPECT_EQ(store.persist_cleanup_context(id, full, kAccountA).value(), true);
  // The second record is refused although it is smaller, and the load below still returns the
  // first one.
  EXPECT_EQ(store.persist_cleanup_context(id, context_of(400), kAccountA).value(), false);  // once
  EXPECT_EQ(store.load_cleanup_context(history_id, kAccountA).value(), full);
  // Another account, a row id of zero or below, and an empty account each read as no context
  // rather than as an error.
  for (auto [hid, account] : {std::pair<std::int64_t, std::string_view>{history_id, kAccountB}, {0, kAccountA},
                              {-1, kAccountA}, {history_id, ""}})
    EXPECT_FALSE(store.load_cleanup_context(hid, account).value()) << hid << " " << account;

  // One byte more than the record stored above is refused. Like the refusals that follow, this is
  // a false result, not an error.
  EXPECT_EQ(store.persist_cleanup_context(owned_row(kAccountA).first, context_of(12289), kAccountA).value(), false);
  EXPECT_EQ(store.persist_cleanup_context(owned_row(kAccountB).first, full, kAccountA).value(), false);
  EXPECT_EQ(store.persist_cleanup_context(owned_row(kAccountA).first, full, "").value(), false);
  // The row is finalized while the recording is still valid and discarded afterwards, so the
  // refusal comes from the flag and not from a missing row.
  const auto discarded = owned_row(kAccountA).first;
  exec(store, fmt::format("UPDATE recording_owners SET discarded=1 WHERE session_id='{}'", discarded));
  EXPECT_EQ(store.persist_cleanup_context(discarded, full, kAccountA).value(), false);

  // A stored text that no longer reads as a valid record is not handed back.
  exec(store, fmt::format("UPDATE history SET cleanup_context_json='{{\"version\":1}}' WHERE id={}", history_id));
  EXPECT_FALSE(store.load_cleanup_context(history_id, kAccountA).value());
}

// Just the exact text `false` switches storing off; `0`, `FALSE` and an absent key all leave it
// on.
TEST_F(SessionRowsTest, TheCleanupContextSettingAndRetentionDecideWhetherItIsStored) {
  struct Case {
    std::optional<std::string> enabled;
    bool stored;
  };
  for (const auto& c : {Case{"false", false}, Case{"0", true}, Case{std::nullopt, true}, Case{"FALSE", true}}) {
    SCOPED_TRACE(c.enabled.value_or("absent"));
    // Each case starts with the key absent, so the plain INSERT cannot collide with the row left
    // by the case before.
    exec(store, "DELETE FROM settings WHERE key='cleanup_context_enabled'");
    if (c.enabled)
      exec(store, fmt::format("INSERT INTO settings(key, value) VALUES('cleanup_context_enabled', '{}')", *c.enabled));
    const auto id = new_id();
    ASSERT_TRUE(store.save_recording_selection(id, kAccountA, selection(), "voice"));
    ASSERT_TRUE(store.finalize_session(id, "raw", "clean", "Notes", "clipboard", "completed"));
    EXPECT_EQ(store.persist_cleanup_context(id, context_of(400), kAccountA).value(), c.stored);
  }
  // The row is finalized before the retention drops to 0, because finalize_session writes no row
  // at that setting and the refusal would then prove nothing about persist_cleanup_context.
  const auto id = new_id();
  ASSERT_TRUE(store.save_recording_selection(id, kAccountA, selection(), "voice"));
  ASSERT_TRUE(store.finalize_session(id, "raw", "clean", "Notes", "clipboard", "completed"));
  set_retention("0");
  EXPECT_EQ(store.persist_cleanup_context(id, context_of(400), kAccountA).value(), false);
}

}  // namespace
}  // namespace parlino::history
