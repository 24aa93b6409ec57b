// Recovery of the recordings that an earlier process left pending: each becomes a history entry
// with its audio, or is settled when nothing needs saving.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "audio/recovery.h"
#include "core/log.h"
#include "history/audio_archive.h"
#include "history/durability_support.h"
#include "history/recovery.h"
#include "history/store.h"
#include "history/voice_finish.h"

namespace parlino::history {
namespace {

namespace fs = std::filesystem;

// The text doubles as a marker: `recover_interrupted_while` compares an error's message with it to
// tell an entry that is too large, which it skips, from an I/O error, which ends the run.
// `read_spool` must return it unaltered.
constexpr std::string_view kOverLimit = "interrupted recording exceeds capture limit";

struct Entry {
  std::string id;
  std::string target_app;
  bool managed = false;
};

// The recording's history row as the recovery sees it.
struct RowState {
  // `in_flight` and `finished_without_audio` can both be false for an existing row; such a row
  // without usable audio is left pending.
  bool exists = false;
  bool in_flight = false;
  bool finished_without_audio = false;
  std::optional<std::string> audio_path;
};

// The join drops pending rows whose owner row is absent or names another account, and the run id
// test leaves out recordings this process started. The session id breaks ties, so the order is the
// same on each run.
Result<std::vector<Entry>> earlier_run_entries(sqlite::Connection& connection, std::string_view account) {
  auto query = PARLINO_TRY(connection.prepare(
      "SELECT p.session_id, p.target_app, p.managed_finishing FROM pending_recordings AS p "
      "JOIN recording_owners AS o ON o.session_id=p.session_id AND o.account=p.account "
      "WHERE p.account=?1 AND p.run_id<>?2 ORDER BY p.created_at ASC, p.session_id ASC"));
  PARLINO_TRY(query.bind_all(account, recovery::run_id()));
  std::vector<Entry> entries;
  while (PARLINO_TRY(query.step())) {
    auto id = PARLINO_TRY(query.text(0));
    auto target_app = PARLINO_TRY(query.text(1));
    const bool managed = PARLINO_TRY(query.int64(2)) != 0;
    entries.push_back({std::move(id), std::move(target_app), managed});
  }
  return entries;
}

// A recording without a history row gives the default state, with every flag false and no path, so
// the caller goes on to its spool.
Result<RowState> row_state(sqlite::Connection& connection, std::string_view id) {
  auto query = PARLINO_TRY(connection.prepare(
      "SELECT audio_path, delivery_method='pending' AND status IN ('pending','processing'), "
      "audio_path IS NULL AND (error_code='timeout' OR EXISTS (SELECT 1 FROM voice_final_commits AS c "
      "WHERE c.history_id=history.id)) FROM history WHERE session_id=?1"));
  PARLINO_TRY(query.bind_all(id));
  if (!PARLINO_TRY(query.step())) return RowState{};
  return RowState{true, PARLINO_TRY(query.int64(1)) != 0, PARLINO_TRY(query.int64(2)) != 0,
                  PARLINO_TRY(query.optional_text(0))};
}

// The spool's samples; the capture limit is an error of the entry itself.
Result<std::vector<std::int16_t>> read_spool(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(durability::last_io_error());
  // Closes the descriptor on every return path below, the failing ones included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(durability::last_io_error());
  // Tested before the allocation, so an oversized file costs no memory. The test after the loop is
  // still needed, as the file may grow while it is read.
  if (static_cast<std::uint64_t>(st.st_size) > recovery::kCaptureLimitBytes) return fail(kOverLimit);
  // Sized by the file and grown only while it grows, up to one byte past the limit: a short spool
  // must not cost the 57.6 MB of the longest.
  constexpr std::size_t kMost = recovery::kCaptureLimitBytes + 1;
  // The extra byte lets a file that does not grow end without a resize: 1000 bytes get a buffer of
  // 1001, the first read fills 1000 and the next, asked for 1 byte, returns 0.
  std::vector<std::uint8_t> bytes(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, kMost));
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      // A buffer filled to one byte past the limit already proves the spool too large, so reading
      // on is pointless; the test below refuses it.
      if (bytes.size() == kMost) break;
      bytes.resize(std::min(kMost, bytes.size() * 2));
    }
    // The resize above keeps the requested length over zero, so a result of 0 can only mean the
    // end of the file.
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(durability::last_io_error());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > recovery::kCaptureLimitBytes) return fail(kOverLimit);
  // An odd last byte is half a sample and is dropped: 5 bytes give 2 samples, and 1 byte gives
  // none, which the caller treats as an empty spool.
  std::vector<std::int16_t> samples(filled / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return samples;
}

}  // namespace

Result<std::size_t> HistoryStore::recover_interrupted(std::string_view account) const {
  return recover_interrupted_while(account, [] { return true; });
}

// Returns how many recordings were saved or marked as interrupted. A stop through `keep_going` is
// a success with the count so far, while an error outside a single entry's data ends the run at
// once.
Result<std::size_t> HistoryStore::recover_interrupted_while(std::string_view account,
                                                            const std::function<bool()>& keep_going) const {
  std::lock_guard lock(recovery::RECOVERY_LOCK);
  // Asked only after the lock is held, as an earlier run may have kept this one waiting until it
  // was no longer wanted.
  if (!keep_going()) return std::size_t{0};
  std::vector<Entry> entries;
  {
    auto connection = PARLINO_TRY(connect());
    // With nothing to be kept, no recording is worth saving, so the pending ones are cleared
    // before any entry is read.
    if (PARLINO_TRY(durability::retention_keeps_nothing(connection))) {
      PARLINO_TRY(clear_pending_recordings_for_account(std::nullopt));
      return std::size_t{0};
    }
    entries = PARLINO_TRY(earlier_run_entries(connection, account));
  }

  std::size_t count = 0;
  // An entry failing on its own data stays pending; the run handles the rest and then fails with it.
  std::optional<Error> own_failure;
  auto entry_failed = [&](const Entry& entry, Error error) {
    log::warn(kLogTarget, "interrupted recording left pending",
              {{"session_id", entry.id}, {"error", error.message()}});
    // Every failure is logged, but only the first is returned.
    if (!own_failure) own_failure = std::move(error);
  };
  for (const auto& entry : entries) {
    if (!keep_going()) return count;
    auto spool = pending_audio_path(recordings_dir_, entry.id);
    if (!spool) {
      entry_failed(entry, std::move(spool.error()));
      continue;
    }
    // An active spool is left untouched and its entry stays pending, without counting as a
    // failure.
    if (audio::recovery::is_active(*spool)) continue;

    bool discarded = false;
    RowState row;
    {
      auto connection = PARLINO_TRY(connect());
      row = PARLINO_TRY(row_state(connection, entry.id));
      discarded = PARLINO_TRY(recovery::capture_discarded(connection, entry.id));
    }
    // Comes before the tests of audio and spool, so a discarded recording is never saved, whatever
    // files it still has.
    if (discarded) {
      PARLINO_TRY(discard_capture_recovery(entry.id));
      continue;
    }
    std::error_code ec;
    bool audio_present = false;
    // A path that `safe_audio_path` refuses, or one without a regular file behind it, counts as no
    // audio, and the spool is tried instead.
    if (row.audio_path)
      if (auto safe = safe_audio_path(recordings_dir_, *row.audio_path)) audio_present = fs::is_regular_file(*safe, ec);
    if (audio_present) {
      // The audio was stored but the finish never ended, so the row only has to be marked. `true`
      // makes the update require that the pending row still names another run, in case this
      // process took the finish over after the list was read. Any other row with audio needs
      // nothing more than its pending state settled.
      if (entry.managed && row.in_flight) {
        if (PARLINO_TRY(interrupt_staged_wav(account, entry.id, true))) ++count;
      } else {
        PARLINO_TRY(discard_capture_recovery(entry.id));
      }
      continue;
    }
    bool finished = false;
    if (row.exists && !row.in_flight) {
      if (!(entry.managed && row.finished_without_audio)) continue;  // stays pending
      // The row already has its final state, so only the audio is added and the interrupted mark
      // is left out below.
      finished = true;
    }
    if (!fs::is_regular_file(*spool, ec)) {
      PARLINO_TRY(discard_capture_recovery(entry.id));
      continue;
    }
    auto samples = read_spool(*spool);
    if (!samples) {
      // Any other read error concerns the file system rather than this entry, so the run ends
      // instead of trying the rest.
      if (samples.error().message() != kOverLimit) return fail(std::move(samples.error()));
      entry_failed(entry, std::move(samples.error()));
      continue;
    }
    // Reading a long spool takes time, so the caller may stop once more before anything is
    // written.
    if (!keep_going()) return count;
    if (samples->empty()) {
      PARLINO_TRY(discard_capture_recovery(entry.id));
      continue;
    }
    if (entry.managed) {
      auto outcome = PARLINO_TRY(save_finishing_voice_audio(account, entry.id, *samples, entry.target_app));
      if (outcome != AudioArchiveOutcome::Saved) continue;
      // A finished row counts without being marked, as `||` skips the call. For the others the run
      // id test is off, so the mark applies whichever run the pending row names by now.
      if (finished || PARLINO_TRY(interrupt_staged_wav(account, entry.id, false))) ++count;
      continue;
    }
    // Saved and marked in one transaction: a crash in between would keep the audio unmarked.
    if (PARLINO_TRY(archive_audio(std::nullopt, entry.id, *samples, entry.target_app, FinalStatus::Error, true)) ==
        AudioArchiveOutcome::Saved)
      ++count;
    PARLINO_TRY(discard_capture_recovery(entry.id));
  }
  if (own_failure) return fail(std::move(*own_failure));
  return count;
}

// Marks a managed recording as interrupted if its row is still processing and its audio file
// exists. False means that nothing was changed.
Result<bool> HistoryStore::interrupt_staged_wav(std::string_view account, std::string_view recording_id,
                                                bool earlier_run_only) const {
  {
    auto connection = PARLINO_TRY(connect());
    // Taking the write lock before the first read keeps other connections from changing the row
    // between the checks and the update.
    auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
    if (PARLINO_TRY(durability::retention_keeps_nothing(connection))) return false;
    std::int64_t history_id = 0;
    std::optional<std::string> stored;
    {
      auto query = PARLINO_TRY(connection.prepare(
          "SELECT h.id, h.audio_path FROM history AS h "
          "JOIN recording_owners AS o ON o.session_id=h.session_id AND o.account=?2 AND o.discarded=0 "
          "JOIN pending_recordings AS p ON p.session_id=h.session_id AND p.account=?2 AND p.managed_finishing=1 "
          "AND (NOT ?3 OR p.run_id<>?4) "
          "WHERE h.session_id=?1 AND h.source='speech' AND h.delivery_method='pending' AND h.status='processing'"));
      // With `earlier_run_only` bound as 0, `NOT ?3` holds and the run id is ignored; with 1, the
      // pending row must name a run other than this one.
      PARLINO_TRY(
          query.bind_all(recording_id, account, static_cast<std::int64_t>(earlier_run_only), recovery::run_id()));
      if (!PARLINO_TRY(query.step())) return false;
      history_id = PARLINO_TRY(query.int64(0));
      stored = PARLINO_TRY(query.optional_text(1));
    }
    if (!stored) return false;
    auto safe = safe_audio_path(recordings_dir_, *stored);
    std::error_code ec;
    if (!safe || !fs::is_regular_file(*safe, ec)) return false;
    auto update = PARLINO_TRY(connection.prepare(
        "UPDATE history SET status='error', delivery_method='pipeline_failed', processing_stage='', "
        "error_code='interrupted', error_message='' WHERE id=?1"));
    PARLINO_TRY(update.bind_all(history_id));
    PARLINO_TRY(update.run());
    PARLINO_TRY(transaction.commit());
  }
  // Reached only after the commit, with the block's transaction and connection closed; a failed
  // commit returns earlier and leaves the capture as it was.
  cleanup_finished_capture(recording_id);
  return true;
}

}  // namespace parlino::history
