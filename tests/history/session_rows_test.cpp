// History rows of recordings that end outside the voice-finish commit.
#include <fmt/format.h>

#include "history/audio_archive.h"
#include "history/voice_finish.h"
#include "durability_fixture.h"

namespace parlino::history {
namespace {

using test::kAccountA;
using test::selection;

class SessionRowsTest : public test::DurabilityTest {
 protected:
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
  ASSERT_EQ(store.save_audio_session(with_audio, std::vector<std::int16_t>(320, 1), "Notes", FinalStatus::Processing),
            true);
  const auto wav = (store.recordings_dir() / (with_audio + ".wav")).string();
  ASSERT_TRUE(store.finalize_session(with_audio, "", "", "Mail", "cancelled", "cancelled"));
  EXPECT_EQ(row(with_audio), fmt::format("||Mail|cancelled|cancelled|{}|20|speech", wav));

  const auto draft = new_id();
  ASSERT_TRUE(store.finalize_session(draft, "q", "q", "Notes", "assistant_draft", "completed"));
  EXPECT_EQ(row(draft), "q|q|Notes|assistant_draft|completed|NULL|0|assistant_draft");
}

TEST_F(SessionRowsTest, NothingIsWrittenForADiscardedRecordingOrWithoutRetention) {
  const auto discarded = new_id();
  ASSERT_TRUE(store.save_recording_selection(discarded, kAccountA, selection(), "voice"));
  exec(store, fmt::format("UPDATE recording_owners SET discarded=1 WHERE session_id='{}'", discarded));
  EXPECT_TRUE(store.finalize_session(discarded, "a", "b", "Notes", "clipboard", "completed"));
  set_retention("0");
  EXPECT_TRUE(store.finalize_session(new_id(), "a", "b", "Notes", "clipboard", "completed"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 0);
}

TEST_F(SessionRowsTest, FinalizeAppliesTheRetentionAndRemovesPrunedAudio) {
  set_retention("1");
  const auto old_id = new_id();
  ASSERT_EQ(store.save_audio_session(old_id, std::vector<std::int16_t>(4, 1), "Notes", FinalStatus::Dismissed), true);
  const auto old_wav = store.recordings_dir() / (old_id + ".wav");
  ASSERT_TRUE(store.finalize_session(new_id(), "a", "b", "Notes", "clipboard", "completed"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 1);
  EXPECT_FALSE(std::filesystem::exists(old_wav));
  ASSERT_EQ(cleanup_calls.invalidated.size(), 1u);
  EXPECT_EQ(cleanup_calls.invalidated[0], std::vector<std::string>{old_id});
}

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

}  // namespace
}  // namespace parlino::history
