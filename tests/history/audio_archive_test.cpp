// WAV files of recordings: writing, linking to the row, reading back, protection and reaping.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "core/log.h"
#include "core/sqlite.h"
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

// A file that cannot be opened gives an empty vector, not an error, so a missing WAV shows up as a
// failed comparison with the expected bytes.
std::vector<std::uint8_t> bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Saves go through the store, while the checks look past it, with plain SQL on the tables and file
// system calls on the recordings folder. A wrong answer from the store therefore cannot hide a
// wrong row or file.
class AudioArchiveTest : public test::DurabilityTest {
 protected:
  // One history row as text, such as "error|pending|Mail|/path/id.wav|0", the last part being
  // milliseconds. In SQLite a NULL operand makes the whole `||` chain NULL, so a row without audio
  // has its path spelled out as 'NULL' to keep the other parts visible.
  std::string row(const std::string& id) {
    return value(fmt::format("SELECT status || '|' || delivery_method || '|' || target_app || '|' || "
                             "COALESCE(audio_path, 'NULL') || '|' || duration_ms FROM history WHERE session_id='{}'",
                             id));
  }
  std::filesystem::path wav(const std::string& id) const { return store.recordings_dir() / (id + ".wav"); }
  // Opens a capture owned by `account` and returns its id. The answer is a result around an
  // optional, and both layers have to be filled. The check is an EXPECT because gtest's ASSERT
  // macros return without a value and cannot be used in a function that returns one.
  std::string begin(std::string_view account = kAccountA) {
    const auto id = new_id();
    auto begun = store.begin_capture_recovery(id, account, "Notes", selection());
    EXPECT_TRUE(begun.has_value() && begun->has_value());
    return id;
  }
  // A history row naming `file` as its audio; its id.
  std::int64_t row_for(const std::filesystem::path& file) {
    // Each row gets a session id of its own, so several files can be linked in one test. The path
    // is pasted into the SQL as it stands and must not contain a single quote.
    exec(store, fmt::format("INSERT INTO history (created_at, raw_text, clean_text, target_app, delivery_method, "
                            "session_id, status, audio_path) VALUES ('2026-01-01T00:00:00Z', '', '', 'Notes', "
                            "'manual_copy_required', '{}', 'completed', '{}')",
                            new_id(), file.string()));
    // This is the new row only while nothing else inserts in between and new rows take the highest
    // id.
    return count("SELECT max(id) FROM history");
  }
  // The stream is closed on return, so a caller can resize or read the file straight afterwards.
  static void write_bytes(const std::filesystem::path& path, std::vector<std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

TEST_F(AudioArchiveTest, ThreeSamplesMakeTheCanonicalFiftyByteFile) {
  // No capture was begun for this id: an unmanaged save needs no earlier row and makes the history
  // row itself.
  const auto id = new_id();
  const std::vector<std::int16_t> samples = {1, -2, 32767};
  ASSERT_EQ(store.save_audio_session(id, samples, "Notes", FinalStatus::Dismissed), true);
  // The whole file is compared, header included: 44 bytes of header and 3 samples of 2 bytes each
  // make the 50.
  const std::vector<std::uint8_t> expected = {
      0x52, 0x49, 0x46, 0x46, 0x2a, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6d, 0x74, 0x20, 0x10,
      0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x80, 0x3e, 0x00, 0x00, 0x00, 0x7d, 0x00, 0x00, 0x02, 0x00,
      0x10, 0x00, 0x64, 0x61, 0x74, 0x61, 0x06, 0x00, 0x00, 0x00, 0x01, 0x00, 0xfe, 0xff, 0xff, 0x7f};
  EXPECT_EQ(bytes_of(wav(id)), expected);
  EXPECT_EQ(mode_bits(wav(id)), 0600u);
  // The duration is in whole milliseconds at 16 samples each, so 3 samples count as 0.
  EXPECT_EQ(row(id), fmt::format("dismissed|pending|Notes|{}|0", wav(id).string()));
  // Checks the shape of the timestamp without knowing the time: 20 characters, the 20th being Z,
  // as in 2026-01-01T00:00:00Z. Fractions of a second or a numeric offset would change the length
  // or the tail.
  EXPECT_EQ(value(fmt::format("SELECT length(created_at) || substr(created_at, 20) FROM history "
                              "WHERE session_id='{}'",
                              id)),
            "20Z");
  EXPECT_FALSE(std::filesystem::exists(wav::temporary_path(store.recordings_dir(), id)));

  // Read back through the row.
  auto back = store.recording(count(fmt::format("SELECT id FROM history WHERE session_id='{}'", id)));
  ASSERT_TRUE(back.has_value()) << back.error().report();
  EXPECT_EQ(back->samples, samples);
  EXPECT_EQ(back->session_id, id);
  EXPECT_EQ(back->target_app, "Notes");
}

TEST_F(AudioArchiveTest, DurationDropsTheRemainderAndAnUnmanagedResaveReplacesFileAndRow) {
  const auto id = new_id();
  // A stale temporary file of an earlier crash is simply overwritten.
  std::filesystem::create_directories(store.recordings_dir());
  write_file(wav::temporary_path(store.recordings_dir(), id), 4000);
  // 16 samples are exactly one millisecond; the 15 of the second save fall just short and are
  // stored as 0, not rounded up.
  ASSERT_EQ(store.save_audio_session(id, std::vector<std::int16_t>(16, 5), "Notes", FinalStatus::Processing), true);
  EXPECT_EQ(row(id), fmt::format("processing|pending|Notes|{}|1", wav(id).string()));
  ASSERT_EQ(store.save_audio_session(id, std::vector<std::int16_t>(15, 7), "Mail", FinalStatus::Error), true);
  EXPECT_EQ(row(id), fmt::format("error|pending|Mail|{}|0", wav(id).string()));
  // 15 samples of 2 bytes after the 44-byte header. The first save's 32 bytes of data would give
  // 76, so this also shows that the file was replaced.
  EXPECT_EQ(std::filesystem::file_size(wav(id)), 44u + 30u);
  EXPECT_FALSE(std::filesystem::exists(wav::temporary_path(store.recordings_dir(), id)));
  EXPECT_FALSE(std::filesystem::exists(wav::previous_path(store.recordings_dir(), id)));
}

// Each case sets up a recording, tries to archive it and expects no WAV and an unchanged row. What
// differs is the answer and whether the capture's spool survives.
TEST_F(AudioArchiveTest, ArchivesThatKeepNothing) {
  struct Case {
    std::string name;
    // Runs inside the loop, after the retention has been put back to 50, so a case can lower it
    // for itself.
    std::function<std::string()> arrange;  // the recording id
    // The account the save is made for; nullopt makes it an unmanaged save.
    std::optional<std::string_view> owner;
    std::size_t samples;
    // Either the outcome of a save that succeeded without keeping anything, or the message of one
    // that failed.
    std::variant<AudioArchiveOutcome, std::string> answer;
    bool spool_after;
  };
  const std::vector<Case> cases = {
      {"no samples", [&] { return begin(); }, std::nullopt, 0, AudioArchiveOutcome::NoAudio, false},
      {"retention 0 unmanaged", [&] { auto id = begin(); set_retention("0"); return id; }, std::nullopt, 8,
       AudioArchiveOutcome::NotRetained, false},
      {"retention 0 managed", [&] { auto id = begin(); set_retention("0"); return id; }, kAccountA, 8,
       AudioArchiveOutcome::NotRetained, false},
      {"another account", [&] { return begin(); }, kAccountB, 8, AudioArchiveOutcome::Skipped, true},
      {"discarded, unmanaged",
       [&] {
         // The owner row is marked discarded after the capture began. The save is skipped as for
         // another account, but here the spool goes, while the other account's attempt has to
         // leave it for its owner.
         auto id = begin();
         exec(store, fmt::format("UPDATE recording_owners SET discarded=1 WHERE session_id='{}'", id));
         return id;
       },
       std::nullopt, 8, AudioArchiveOutcome::Skipped, false},
      {"managed on a row of another source",
       [&] {
         // The session id is already taken by a history row of another source. The managed save
         // must leave that row alone, and it keeps the spool too.
         auto id = begin();
         exec(store, fmt::format("INSERT INTO history (created_at, raw_text, clean_text, target_app, delivery_method, "
                                 "session_id, source) VALUES ('2026-01-01T00:00:00Z', 'a', 'b', 'T', 'clipboard', '{}', "
                                 "'text_transform')",
                                 id));
         return id;
       },
       kAccountA, 8, AudioArchiveOutcome::Skipped, true},
      {"not a UUID", [&] { return std::string("recording-1"); }, std::nullopt, 8,
       std::string("session id is not a UUID"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the retention of 0 that an earlier case may have set, which would otherwise turn the
    // later answers into NotRetained.
    set_retention("50");
    const auto id = c.arrange();
    // Taken after the arrangement, because a case may insert a row itself, and before the save,
    // whose effect is being measured.
    const auto before = row(id);
    auto answer = store.save_audio_session_for_owner(c.owner, id, std::vector<std::int16_t>(c.samples, 3), "Notes",
                                                     FinalStatus::Processing);
    if (const auto* outcome = std::get_if<AudioArchiveOutcome>(&c.answer)) {
      ASSERT_TRUE(answer.has_value()) << answer.error().report();
      EXPECT_EQ(*answer, *outcome);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().message(), std::get<std::string>(c.answer));
    }
    EXPECT_FALSE(std::filesystem::exists(wav(id)));
    EXPECT_EQ(row(id), before);
    EXPECT_EQ(std::filesystem::exists(spool(id)), c.spool_after);
  }
}

TEST_F(AudioArchiveTest, AManagedArchiveIsWrittenOnceAndKeepsTheClaim) {
  const auto id = begin();
  const auto mode = selection();
  const RetainedVoiceFinal final_result{.account = kAccountA, .session_id = id, .task_id = "task-1",
                                        .target_app = "Mail", .raw_text = "hi", .final_text = "Hi.",
                                        .selection = mode, .claim_auto_delivery = true};
  // The text is committed before any audio exists, so the row is already completed when the
  // archive comes to add its file.
  ASSERT_EQ(store.commit_retained_voice_final_with_error(final_result, std::nullopt, [] { return true; })->kind,
            VoiceFinalCommit::Kind::Committed);

  auto saved = store.save_finishing_voice_audio(kAccountA, id, std::vector<std::int16_t>(32, 1), "Other");
  ASSERT_TRUE(saved.has_value()) << saved.error().report();
  EXPECT_EQ(*saved, AudioArchiveOutcome::Saved);
  // Status and target application belong to the commit; the claim survives the audio write.
  EXPECT_EQ(row(id), fmt::format("completed|manual_copy_required|Mail|{}|2", wav(id).string()));
  EXPECT_EQ(store.voice_delivery_claim_current(kAccountA, id, "task-1"), true);
  // The finish is over: the spool and pending row went with the archive.
  EXPECT_FALSE(std::filesystem::exists(spool(id)));

  const auto first = bytes_of(wav(id));
  // The second save has other samples and twice the length, yet it answers Saved and changes
  // nothing: a rewrite would show in the bytes and as a duration of 4 instead of 2.
  saved = store.save_finishing_voice_audio(kAccountA, id, std::vector<std::int16_t>(64, 9), "Other");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, AudioArchiveOutcome::Saved);
  EXPECT_EQ(bytes_of(wav(id)), first);
  EXPECT_EQ(row(id), fmt::format("completed|manual_copy_required|Mail|{}|2", wav(id).string()));
}

// The voice finish's commit goes first: the archive's hook runs with the WAV in place and before the
// row names it, and a commit made there stands through the link.
TEST_F(AudioArchiveTest, AManagedArchiveWaitsBetweenItsWavAndItsLinkForACommitThatThenStands) {
  const auto id = begin();
  const RetainedVoiceFinal final_result{.account = kAccountA, .session_id = id, .task_id = "task-1",
                                        .target_app = "Mail", .raw_text = "hi", .final_text = "Hi.",
                                        .selection = selection(), .claim_auto_delivery = true};
  // Stays empty if the hook never runs or its commit fails, since an ASSERT inside the lambda
  // leaves only the lambda. The comparison after the save then fails in either case.
  std::optional<VoiceFinalCommit::Kind> committed;
  // The save is given "Other" as target application, but the commit made inside the hook says
  // "Mail", and the final row has to show the commit's value.
  auto saved = store.save_finishing_voice_audio(kAccountA, id, std::vector<std::int16_t>(32, 1), "Other", [&] {
    EXPECT_TRUE(std::filesystem::exists(wav(id)));
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM history WHERE session_id='{}' AND audio_path IS NOT NULL", id)),
              0);
    auto commit = store.commit_retained_voice_final_with_error(final_result, std::nullopt, [] { return true; });
    ASSERT_TRUE(commit.has_value()) << commit.error().report();
    committed = commit->kind;
  });
  ASSERT_TRUE(saved.has_value()) << saved.error().report();
  EXPECT_EQ(committed, VoiceFinalCommit::Kind::Committed);
  EXPECT_EQ(*saved, AudioArchiveOutcome::Saved);
  EXPECT_EQ(row(id), fmt::format("completed|manual_copy_required|Mail|{}|2", wav(id).string()));
  EXPECT_EQ(store.voice_delivery_claim_current(kAccountA, id, "task-1"), true);
  EXPECT_FALSE(std::filesystem::exists(spool(id)));
}

TEST_F(AudioArchiveTest, AManagedArchiveOfAnOpenRowTakesTheFinishOver) {
  const auto id = begin();
  // With no final text committed, the archive fills in the row itself: status processing, the
  // target application it was given, and 160 / 16 = 10 ms.
  auto saved = store.save_finishing_voice_audio(kAccountA, id, std::vector<std::int16_t>(160, 1), "Mail");
  ASSERT_TRUE(saved.has_value()) << saved.error().report();
  EXPECT_EQ(*saved, AudioArchiveOutcome::Saved);
  EXPECT_EQ(row(id), fmt::format("processing|pending|Mail|{}|10", wav(id).string()));
  // The pending row stays and is marked as being finished by this run. The spool is kept with it,
  // unlike after a commit, where both go.
  EXPECT_EQ(value(fmt::format("SELECT managed_finishing || '|' || run_id FROM pending_recordings "
                              "WHERE session_id='{}'",
                              id)),
            fmt::format("1|{}", recovery::run_id()));
  EXPECT_TRUE(std::filesystem::exists(spool(id)));
}

TEST_F(AudioArchiveTest, AResaveThatCannotLinkLeavesTheEarlierWavAndRow) {
  const auto id = new_id();
  // The earlier recording that has to survive the failed resave.
  ASSERT_EQ(store.save_audio_session(id, std::vector<std::int16_t>(8, 1), "Notes", FinalStatus::Dismissed), true);
  const auto earlier = bytes_of(wav(id));
  const auto before = row(id);

  auto blocker = connect(store);
  // An immediate transaction takes SQLite's write lock at once, so the save can still write files
  // but cannot change the row.
  ASSERT_TRUE(blocker.execute("BEGIN IMMEDIATE"));
  // Length, samples and target application all differ from the first save, so a replacement left
  // half done would show in the bytes or in the row.
  auto saved = store.save_audio_session(id, std::vector<std::int16_t>(800, 2), "Mail", FinalStatus::Dismissed);
  ASSERT_TRUE(blocker.execute("ROLLBACK"));
  ASSERT_FALSE(saved.has_value());
  const auto* busy = saved.error().find<sqlite::SqliteError>();
  ASSERT_NE(busy, nullptr) << saved.error().report();
  EXPECT_EQ(busy->code, 5);  // SQLITE_BUSY
  EXPECT_EQ(bytes_of(wav(id)), earlier);
  EXPECT_EQ(row(id), before);
  // Neither a set-aside copy nor a temporary file may remain once the save has given up.
  EXPECT_FALSE(std::filesystem::exists(wav::previous_path(store.recordings_dir(), id)));
  EXPECT_FALSE(std::filesystem::exists(wav::temporary_path(store.recordings_dir(), id)));
}

TEST_F(AudioArchiveTest, ReadingBackChecksEveryField) {
  std::filesystem::create_directories(store.recordings_dir());
  const auto dir = store.recordings_dir();
  // Builds a WAV whose declared data size and real payload can disagree. The header is made for
  // whole samples, so an odd size is written over it afterwards: for 3, the header is built for
  // one sample and bytes 40 to 43 are then set to 3, lowest byte first. The patch runs before the
  // payload is added and so touches only the header.
  auto with_header = [](std::uint32_t data_size, std::size_t payload, auto&& patch) {
    auto bytes = wav::header(data_size / 2);
    bytes[40] = static_cast<std::uint8_t>(data_size);
    bytes[41] = static_cast<std::uint8_t>(data_size >> 8);
    bytes[42] = static_cast<std::uint8_t>(data_size >> 16);
    bytes[43] = static_cast<std::uint8_t>(data_size >> 24);
    patch(bytes);
    bytes.resize(bytes.size() + payload, 0x11);
    return bytes;
  };
  auto nothing = [](std::vector<std::uint8_t>&) {};
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::variant<std::size_t, std::string> answer;  // samples read, or the message
  };
  // The declared size decides: 4 declared with 10 present reads 2 samples, while 8 declared with 6
  // present is truncated. A bare header is a valid empty recording, but 43 bytes are one short of
  // a header.
  const std::vector<Case> cases = {
      {"43 bytes", std::vector<std::uint8_t>(43, 0), std::string("recording WAV size is invalid")},
      {"header only", with_header(0, 0, nothing), std::size_t{0}},
      {"trailing bytes ignored", with_header(4, 10, nothing), std::size_t{2}},
      {"misaligned", with_header(3, 3, nothing), std::string("recording WAV data is misaligned")},
      {"truncated", with_header(8, 6, nothing), std::string("recording WAV is truncated")},
      {"stereo", with_header(4, 4, [](auto& b) { b[22] = 2; }), std::string("recording WAV format is unsupported")},
      {"44.1 kHz", with_header(4, 4, [](auto& b) { b[24] = 0x44; b[25] = 0xac; }),
       std::string("recording WAV format is unsupported")},
      {"no data chunk", with_header(4, 4, [](auto& b) { b[36] = 'D'; }),
       std::string("recording WAV header is invalid")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (new_id() + ".wav");
    write_bytes(path, c.bytes);
    auto read = store.recording(row_for(path));
    if (const auto* samples = std::get_if<std::size_t>(&c.answer)) {
      ASSERT_TRUE(read.has_value()) << read.error().report();
      EXPECT_EQ(read->samples.size(), *samples);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), std::get<std::string>(c.answer));
    }
  }

  // The largest readable file and one byte more, as sparse files.
  for (std::uint64_t size : {std::uint64_t{57'600'044}, std::uint64_t{57'600'045}}) {
    SCOPED_TRACE(size);
    const auto path = dir / (new_id() + ".wav");
    // 28,800,000 samples of 2 bytes plus the 44-byte header are exactly 57,600,044 bytes.
    write_bytes(path, wav::header(28'800'000));
    // Extends the file with zeros without writing them out. In the second pass the header still
    // declares data that fits, and a single trailing byte would otherwise be ignored, so the
    // refusal comes from the limit on the file's size.
    std::filesystem::resize_file(path, size);
    auto read = store.recording(row_for(path));
    if (size == 57'600'044) {
      ASSERT_TRUE(read.has_value()) << read.error().report();
      EXPECT_EQ(read->samples.size(), 28'800'000u);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), "recording WAV size is invalid");
    }
    std::filesystem::remove(path);
  }

  // A stored link that leads outside the folder is refused and never removed through.
  test::TempDir outside;
  const auto secret = outside.path() / "secret.wav";
  // The target is a well-formed WAV, so its place outside the folder is the only ground for
  // refusing it.
  write_bytes(secret, with_header(4, 4, nothing));
  const auto link = dir / "link.wav";
  std::filesystem::create_symlink(secret, link);
  const auto id = row_for(link);
  auto read = store.recording(id);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "recording path is outside app storage");
  EXPECT_EQ(store.audio_path(id).error().message(), "recording path is outside app storage");
  // The second path names a file that does not exist, which must not disturb the removal either.
  const std::vector<std::string> paths = {link.string(), (dir / "gone.wav").string()};
  HistoryStore::remove_audio_files(dir, paths);
  EXPECT_TRUE(std::filesystem::exists(secret));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(store.recording(9999).error().message(), "history entry does not exist");
}

TEST_F(AudioArchiveTest, TheLastOfTwoGuardsReapsOnce) {
  set_retention("1");
  const auto protected_id = new_id();
  ASSERT_EQ(store.save_audio_session(protected_id, std::vector<std::int16_t>(4, 1), "Notes",
                                     FinalStatus::Dismissed),
            true);
  const auto protected_wav = wav(protected_id);
  // Optionals let the test drop the two guards one at a time, in an order it chooses.
  std::optional<FinishingRecordingGuard> first, second;
  first.emplace(std::move(*store.protect_finishing_recording(protected_id)));
  second.emplace(std::move(*store.protect_finishing_recording(protected_id)));
  const auto newer = new_id();
  // With a retention of 1 this newer entry would push the first one out, were it not for the
  // guards.
  ASSERT_EQ(store.save_audio_session(newer, std::vector<std::int16_t>(4, 1), "Notes", FinalStatus::Dismissed), true);
  // Protected rows are neither pruned nor counted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 2);

  first.reset();
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 2);
  // Guards are counted per recording: the first drop takes the count from 2 to 1 and reaps
  // nothing. At zero the entry leaves the map.
  EXPECT_EQ(store.finishing_guards()->counts.at(protected_id), 1u);
  second.reset();  // no runtime here: the reap runs at once
  EXPECT_TRUE(store.finishing_guards()->counts.empty());
  // Without protection the older entry falls outside the retention of 1, and its row and WAV go
  // together; the newer one is the entry kept.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM history WHERE session_id='{}'", protected_id)), 0);
  EXPECT_FALSE(std::filesystem::exists(protected_wav));
  EXPECT_TRUE(std::filesystem::exists(wav(newer)));

  EXPECT_EQ(store.protect_finishing_recording("x").error().message(), "recording id is not a UUID");
}

// The failure is logged with its cause, and the next reap catches up.
TEST_F(AudioArchiveTest, AReapBehindAHeldWriteLockFailsAtOnce) {
  set_retention("1");
  const auto old_id = new_id();
  ASSERT_EQ(store.save_audio_session(old_id, std::vector<std::int16_t>(4, 1), "Notes", FinalStatus::Dismissed), true);
  // Held across the next save, so that two rows exist under a retention of 1 and a reap has
  // something to delete.
  auto guard = store.protect_finishing_recording(old_id);
  ASSERT_TRUE(guard.has_value());
  ASSERT_EQ(store.save_audio_session(new_id(), std::vector<std::int16_t>(4, 1), "Notes", FinalStatus::Dismissed),
            true);

  // Starts before the reaps, so that whatever they log is captured.
  log::Capture logs;
  auto blocker = connect(store);
  ASSERT_TRUE(blocker.execute("BEGIN IMMEDIATE"));
  const auto started = std::chrono::steady_clock::now();
  auto reaped = store.reap_voice_history(old_id);
  // The reap must not sit waiting for the lock; two seconds leave room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  ASSERT_FALSE(reaped.has_value());
  EXPECT_NE(reaped.error().find<sqlite::SqliteError>(), nullptr);
  { auto dropped = std::move(*guard); }  // the drop's reap fails the same way
  ASSERT_TRUE(blocker.execute("ROLLBACK"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 2);
  const auto failed = logs.with_message("finishing history reap failed");
  // Two reaps failed but one record is expected: the direct call hands its error to the caller,
  // while the guard's drop has nobody to return it to and logs it.
  ASSERT_EQ(failed.size(), 1u);
  std::vector<std::string> cause;
  // A field missing from the record appears as "-", so the comparison names it instead of
  // dereferencing nothing.
  for (const auto* name : {"error_class", "sqlite_error_code", "io_error_kind", "error_chain_types"})
    cause.push_back(fmt::format("{}={}", name, failed[0].field(name) ? failed[0].field(name)->to_string() : "-"));
  EXPECT_EQ(cause, (std::vector<std::string>{"error_class=sqlite", "sqlite_error_code=5", "io_error_kind=none",
                                             "error_chain_types=context"}));

  { auto next = store.protect_finishing_recording(new_id()); }
  // The guard just dropped was for an unrelated id without a row, yet its reap removed the old
  // entry: a reap applies the retention to the history, not only to its own recording.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM history WHERE session_id='{}'", old_id)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 1);
}

TEST_F(AudioArchiveTest, QueriesCollectTheFirstColumnWithoutNulls) {
  // Three rows with gaps in different columns: s2 has no audio path, and the third has a path but
  // no session id.
  exec(store,
       "INSERT INTO history (created_at, raw_text, clean_text, target_app, delivery_method, session_id, audio_path) "
       "VALUES ('t', '', '', 'a', 'x', 's1', '/a.wav'), ('t', '', '', 'a', 'x', 's2', NULL), "
       "('t', '', '', 'b', 'x', NULL, '/b.wav')");
  auto connection = connect(store);
  const std::vector<sqlite::Value> app = {std::string("a")};
  // Rows s1 and s2 both match target 'a', but the NULL path of s2 is left out instead of becoming
  // an empty string.
  EXPECT_EQ(*audio_paths(connection, "SELECT audio_path FROM history WHERE target_app=?1 ORDER BY id", app),
            (std::vector<std::string>{"/a.wav"}));
  EXPECT_EQ(*history_recording_ids(connection, "SELECT session_id FROM history ORDER BY id", {}),
            (std::vector<std::string>{"s1", "s2"}));
  // A query that cannot be prepared gives an error, which keeps it distinct from one that finds
  // nothing.
  EXPECT_FALSE(history_recording_ids(connection, "SELECT nope FROM history", {}).has_value());
}

}  // namespace
}  // namespace parlino::history
