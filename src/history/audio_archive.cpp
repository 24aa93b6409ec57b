/*
 * Writes recorded samples as a WAV file and ties that file to the history row with the same
 * session id. An archive checks ownership and retention, writes the file, then checks again inside
 * one immediate transaction that updates or inserts the row and prunes old history; the file is
 * settled afterwards according to how that went. Reads go from the row through a check that the
 * path lies in the recordings directory. Guards count the recordings still being finished, pruning
 * is handed those counts, and dropping the last guard of a recording starts another prune. Two
 * sweeps tidy leftover files in the directory.
 */
#include "history/audio_archive.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/io_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "history/durability_support.h"
#include "history/external.h"
#include "history/failure_log.h"
#include "history/recovery.h"
#include "history/voice_finish.h"
#include "history/wav.h"

namespace parlino::history {
namespace {

namespace fs = std::filesystem;

// The archive's upsert, as an insert of a new row or an update of the existing one: inside the
// immediate transaction this is one step, and SQLite 3.40 lets an upsert's update override the
// "OR IGNORE" of the summary triggers it fires, which then fail on their own rows.
constexpr std::string_view kArchiveInsert =
    "INSERT INTO history (created_at, raw_text, clean_text, target_app, delivery_method, session_id, status, "
    "audio_path, duration_ms) VALUES (?1, '', '', ?2, 'pending', ?3, ?4, ?5, ?6)";
// ?6 is 1 for an archive with an owner and 0 for one without. With 1, target_app and status keep
// their stored values and the row must be a speech row, so just the audio path and duration
// change. With 0, target_app is replaced, and status too if it is still pending or processing and
// the delivery method is 'pending'.
constexpr std::string_view kArchiveUpdate =
    "UPDATE history SET target_app = CASE WHEN ?6 THEN history.target_app ELSE ?2 END, status = CASE WHEN NOT ?6 "
    "AND history.delivery_method = 'pending' AND history.status IN ('pending', 'processing') THEN ?3 "
    "ELSE history.status END, audio_path = ?4, duration_ms = ?5 WHERE session_id = ?1 AND (NOT ?6 OR "
    "history.source='speech')";

Error filesystem_error(const std::error_code& ec) { return Error(IoError{ec.value()}); }

// `path` lies in `root` (both canonical), compared component by component.
bool is_inside(const fs::path& root, const fs::path& path) {
  // Comparing text prefixes would let /data/rec2/a.wav pass for the root /data/rec; here the
  // component rec2 differs from rec and fails.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p)
    if (p == path.end() || *r != *p) return false;
  return p != path.end();
}

// The ownership check of an archive: with an owner, owned and not discarded; without one, not discarded.
Result<bool> may_archive(sqlite::Connection& connection, const std::optional<std::string_view>& owner,
                         std::string_view recording_id) {
  if (owner) return voice_finish::owns_undiscarded_recording(connection, *owner, recording_id, std::nullopt);
  return !PARLINO_TRY(recovery::capture_discarded(connection, recording_id));
}

Result<std::vector<std::string>> first_column(sqlite::Connection& connection, std::string_view sql,
                                              std::span<const sqlite::Value> parameters) {
  auto query = PARLINO_TRY(connection.prepare(sql));
  int index = 0;
  for (const auto& value : parameters) PARLINO_TRY(query.bind(++index, value));
  std::vector<std::string> out;
  // NULLs are left out, so the result can be shorter than the number of rows.
  while (PARLINO_TRY(query.step()))
    if (auto text = PARLINO_TRY(query.optional_text(0))) out.push_back(std::move(*text));
  return out;
}

}  // namespace

Result<std::vector<std::string>> audio_paths(sqlite::Connection& connection, std::string_view sql,
                                             std::span<const sqlite::Value> parameters) {
  return first_column(connection, sql, parameters);
}

Result<std::vector<std::string>> history_recording_ids(sqlite::Connection& connection, std::string_view sql,
                                                       std::span<const sqlite::Value> parameters) {
  return first_column(connection, sql, parameters);
}

// canonical resolves links and `..` before the comparison and fails for a path that doesn't exist.
// Callers get the resolved path, not the stored text.
Result<fs::path> HistoryStore::safe_audio_path(const fs::path& directory, std::string_view stored) {
  std::error_code ec;
  const auto root = fs::canonical(directory, ec);
  if (ec) return fail(filesystem_error(ec).context("recordings directory is unavailable"));
  auto file = fs::canonical(fs::path(std::string(stored)), ec);
  if (ec) return fail(filesystem_error(ec).context("recording file is unavailable"));
  if (!is_inside(root, file)) return fail("recording path is outside app storage");
  return file;
}

void HistoryStore::remove_audio_files(const fs::path& recordings_dir, std::span<const std::string> paths) {
  std::error_code ec;
  const auto root = fs::canonical(recordings_dir, ec);
  if (ec) return;
  for (const auto& text : paths) {
    const auto resolved = fs::canonical(fs::path(text), ec);
    if (ec || !is_inside(root, resolved)) continue;
    // The listed path itself: a link to another recording goes, the recording stays.
    fs::remove(fs::path(text), ec);
  }
}

Result<AudioArchiveOutcome> HistoryStore::save_audio_session_for_owner(std::optional<std::string_view> owner,
                                                                       std::string_view recording_id,
                                                                       std::span<const std::int16_t> samples,
                                                                       std::string_view target_app,
                                                                       FinalStatus status) const {
  return archive_audio(owner, recording_id, samples, target_app, status, false);
}

Result<AudioArchiveOutcome> HistoryStore::archive_audio(std::optional<std::string_view> owner,
                                                        std::string_view recording_id,
                                                        std::span<const std::int16_t> samples,
                                                        std::string_view target_app, FinalStatus status,
                                                        bool mark_interrupted,
                                                        const std::function<void()>& before_link) const {
  // Without an owner, the recovery capture is discarded on every outcome but kept on an error.
  // With one, Skipped leaves it in place, and after a new save it depends on whether the row is
  // still pending.
  auto discard = [&] { (void)discard_capture_recovery(recording_id); };
  {
    // This first look spares a needless file write. It holds no write lock, so its answers may be
    // out of date by the time the row is linked and are asked for again there.
    auto connection = PARLINO_TRY(connect());
    if (!PARLINO_TRY(may_archive(connection, owner, recording_id))) {
      if (!owner) discard();
      return AudioArchiveOutcome::Skipped;
    }
    if (PARLINO_TRY(durability::retention_keeps_nothing(connection))) {
      discard();
      return AudioArchiveOutcome::NotRetained;
    }
    if (owner) {
      // The audio of a managed finish is written once.
      auto row = PARLINO_TRY(
          connection.prepare("SELECT audio_path FROM history WHERE session_id=?1 AND source='speech'"));
      PARLINO_TRY(row.bind_all(recording_id));
      if (PARLINO_TRY(row.step())) {
        if (auto stored = PARLINO_TRY(row.optional_text(0))) {
          std::error_code ec;
          auto safe = safe_audio_path(recordings_dir_, *stored);
          // A stored path whose file is missing or lies outside the directory falls through, and
          // the audio is written again.
          if (safe && fs::is_regular_file(*safe, ec)) return AudioArchiveOutcome::Saved;
        }
      }
    }
  }
  if (samples.empty()) {
    discard();
    return AudioArchiveOutcome::NoAudio;
  }
  // The id becomes part of a file name, and a UUID can't hold a path separator.
  if (!Uuid::parse(recording_id)) return fail("session id is not a UUID");
  const auto written = PARLINO_TRY(wav::write_atomic(recordings_dir_, recording_id, samples));
  // 16 samples make one millisecond, the remainder dropped: 24010 samples give 1500.
  const auto duration_ms = static_cast<std::int64_t>(samples.size() / 16);
  if (before_link) before_link();

  bool still_pending = false;
  PruneResult pruned;
  // Inside this lambda a failed PARLINO_TRY leaves just the lambda, so an error at any step, the
  // commit included, still reaches the settling of the file below.
  auto linked = [&]() -> Result<AudioArchiveOutcome> {
    auto connection = PARLINO_TRY(connect());
    auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
    if (!PARLINO_TRY(may_archive(connection, owner, recording_id))) return AudioArchiveOutcome::Skipped;
    if (PARLINO_TRY(durability::retention_keeps_nothing(connection))) return AudioArchiveOutcome::NotRetained;
    // Read before the row changes: it decides between update and insert, and its revision is
    // handed to keep_voice_delivery_revision after the writes.
    const auto previous = PARLINO_TRY(voice_finish::history_revision(connection, recording_id));
    const std::string stored_path = utf8::lossy(written.path.string());
    const auto managed = static_cast<std::int64_t>(owner.has_value());
    if (previous.exists) {
      auto update = PARLINO_TRY(connection.prepare(kArchiveUpdate));
      PARLINO_TRY(update.bind_all(recording_id, target_app, final_status_name(status), stored_path, duration_ms,
                                  managed));
      PARLINO_TRY(update.run());
    } else {
      auto insert = PARLINO_TRY(connection.prepare(kArchiveInsert));
      PARLINO_TRY(insert.bind_all(durability::history_timestamp(), target_app, recording_id,
                                  final_status_name(status), stored_path, duration_ms));
      PARLINO_TRY(insert.run());
    }
    // An owner's update matches nothing when the row isn't a speech row; the new file then stays
    // unlinked and the outcome is Skipped.
    if (connection.changes() == 0) return AudioArchiveOutcome::Skipped;
    if (mark_interrupted) {
      auto mark = PARLINO_TRY(connection.prepare(
          "UPDATE history SET processing_stage='', error_message='', error_code='interrupted' "
          "WHERE session_id=?1 AND status='error'"));
      PARLINO_TRY(mark.bind_all(recording_id));
      PARLINO_TRY(mark.run());
    }
    // Read back from the row, since the stored status can differ from the `status` argument.
    auto pending = PARLINO_TRY(connection.prepare(
        "SELECT EXISTS (SELECT 1 FROM history WHERE session_id=?1 AND source='speech' AND delivery_method='pending' "
        "AND status IN ('pending','processing'))"));
    PARLINO_TRY(pending.bind_all(recording_id));
    PARLINO_TRY(pending.step());
    still_pending = PARLINO_TRY(pending.int64(0)) != 0;
    if (owner && still_pending) PARLINO_TRY(recovery::mark_managed_finish(connection, recording_id, *owner, target_app));
    if (owner) PARLINO_TRY(voice_finish::keep_voice_delivery_revision(connection, recording_id, previous.revision));
    // Pruning shares the transaction, so the link and the deletions take effect together or not at
    // all. The result is kept outside the lambda and settled after the commit.
    pruned = PARLINO_TRY(prune(*finishing_guards_, connection, PARLINO_TRY(read_retention(connection))));
    PARLINO_TRY(transaction.commit());
    return AudioArchiveOutcome::Saved;
  }();
  if (!linked) {
    wav::settle(recordings_dir_, recording_id, written, false);
    return fail(std::move(linked.error()));
  }
  if (*linked != AudioArchiveOutcome::Saved) {
    wav::settle(recordings_dir_, recording_id, written, false);
    if (!owner || *linked == AudioArchiveOutcome::NotRetained) discard();
    return *linked;
  }
  wav::settle(recordings_dir_, recording_id, written, true);
  settle_prune(pruned);
  // With an owner and a row still pending or processing, the capture is left alone, because the
  // finish isn't over.
  if (!owner)
    discard();
  else if (!still_pending)
    cleanup_finished_capture(recording_id);
  return AudioArchiveOutcome::Saved;
}

Result<bool> HistoryStore::save_audio_session(std::string_view recording_id, std::span<const std::int16_t> samples,
                                              std::string_view target_app, FinalStatus status) const {
  auto outcome = PARLINO_TRY(save_audio_session_for_owner(std::nullopt, recording_id, samples, target_app, status));
  return outcome == AudioArchiveOutcome::Saved;
}

Result<AudioArchiveOutcome> HistoryStore::save_finishing_voice_audio(std::string_view owner,
                                                                     std::string_view recording_id,
                                                                     std::span<const std::int16_t> samples,
                                                                     std::string_view target_app,
                                                                     const std::function<void()>& before_link) const {
  // Held through the checks, the file write, `before_link` and the link, so two finishing saves
  // can't interleave.
  std::lock_guard lock(ARCHIVE);
  return archive_audio(owner, recording_id, samples, target_app, FinalStatus::Processing, false, before_link);
}

// A text_transform entry is reported as missing. Session id and audio path may be NULL here; the
// callers below turn that into an error where they need the value.
Result<HistoryAudioRow> HistoryStore::history_audio_row(std::int64_t history_id) const {
  auto connection = PARLINO_TRY(connect());
  auto query = PARLINO_TRY(connection.prepare(
      "SELECT session_id, target_app, audio_path FROM history WHERE id = ?1 AND source <> 'text_transform'"));
  PARLINO_TRY(query.bind_all(history_id));
  if (!PARLINO_TRY(query.step())) return fail("history entry does not exist");
  auto session_id = PARLINO_TRY(query.optional_text(0));
  auto target_app = PARLINO_TRY(query.text(1));
  auto audio_path = PARLINO_TRY(query.optional_text(2));
  return HistoryAudioRow{std::move(session_id), std::move(target_app), std::move(audio_path)};
}

Result<fs::path> HistoryStore::audio_path(std::int64_t history_id) const {
  auto row = PARLINO_TRY(history_audio_row(history_id));
  if (!row.audio_path) return fail("history entry has no audio");
  return safe_audio_path(recordings_dir_, *row.audio_path);
}

Result<HistoryRecording> HistoryStore::recording(std::int64_t history_id) const {
  auto row = PARLINO_TRY(history_audio_row(history_id));
  if (!row.session_id) return fail("history entry has no session id");
  if (!row.audio_path) return fail("history entry has no audio");
  auto path = PARLINO_TRY(safe_audio_path(recordings_dir_, *row.audio_path));
  auto samples = PARLINO_TRY(wav::read(path));
  return HistoryRecording{std::move(*row.session_id), std::move(row.target_app), std::move(samples)};
}

// The ids as a JSON array, "[]" when none is guarded, without the use counts. It takes no lock, so
// the caller has to hold `mutex`, under which guards come and go.
std::string FinishingGuards::protected_ids() const {
  auto ids = nlohmann::json::array();
  for (const auto& [session_id, uses] : counts) ids.push_back(session_id);
  return ids.dump();
}

Result<FinishingRecordingGuard> HistoryStore::protect_finishing_recording(std::string_view recording_id) const {
  if (!Uuid::parse(recording_id))
    return fail(Error(fmt::format("invalid UUID: {:?}", recording_id)).context("recording id is not a UUID"));
  std::lock_guard lock(finishing_guards_->mutex);
  // Guards on one recording add up: two of them make the count 2, and it stays protected until
  // both are released.
  ++finishing_guards_->counts[std::string(recording_id)];
  return FinishingRecordingGuard(*this, std::string(recording_id));
}

Result<void> HistoryStore::reap_voice_history(std::string_view recording_id) const {
  PruneResult pruned;
  {
    auto connection = PARLINO_TRY(connect());
    // With no waiting time, a database locked by another writer makes this fail at once instead of
    // holding up the thread.
    PARLINO_TRY(connection.set_busy_timeout(std::chrono::milliseconds(0)));
    auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
    pruned = PARLINO_TRY(prune(*finishing_guards_, connection, PARLINO_TRY(read_retention(connection))));
    PARLINO_TRY(transaction.commit());
  }
  settle_prune(pruned);
  // The prune covers the whole history, so it may have dropped other entries; this capture is
  // cleaned up just when its own id is among them.
  if (std::ranges::find(pruned.session_ids, recording_id) != pruned.session_ids.end())
    cleanup_finished_capture(recording_id);
  return {};
}

// A .wav.prev beside an existing .wav is deleted, and one on its own is renamed to take the
// missing file's place. Links with such a name are skipped, and errors are not reported.
void HistoryStore::settle_previous_archives() const {
  constexpr std::string_view kSuffix = ".wav.prev";
  std::error_code ec;
  for (fs::directory_iterator it(recordings_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kSuffix) || !fs::is_regular_file(it->symlink_status(ec))) continue;
    const auto current = recordings_dir_ / name.substr(0, name.size() - 5);  // "<id>.wav"
    std::error_code exists_ec;
    // symlink_status doesn't follow links, so even a dangling link counts as the current file.
    if (fs::exists(fs::symlink_status(current, exists_ec)))
      fs::remove(it->path(), exists_ec);
    else
      fs::rename(it->path(), current, exists_ec);
  }
}

namespace {

// The recording id of a file this store writes into the recordings directory, if it is one.
std::optional<std::string> recording_of(std::string_view name) {
  constexpr std::string_view kSpoolPrefix = ".capture-";
  constexpr std::string_view kSpoolSuffix = ".pcm";
  std::string_view id;
  if (name.starts_with(kSpoolPrefix) && name.ends_with(kSpoolSuffix)) {
    // Prefix and suffix can't overlap, as one ends in "-" and the other starts with ".", so the
    // length never wraps below zero; ".capture-.pcm" gives an empty id.
    id = name.substr(kSpoolPrefix.size(), name.size() - kSpoolPrefix.size() - kSpoolSuffix.size());
  } else {
    for (std::string_view suffix : {".wav", ".wav.tmp", ".wav.prev"}) {
      if (name.ends_with(suffix)) {
        id = name.substr(0, name.size() - suffix.size());
        break;
      }
    }
  }
  if (id.empty() || !Uuid::parse(id)) return std::nullopt;
  return std::string(id);
}

}  // namespace

// Deletes the WAV, temporary, previous and spool files whose id is in neither history nor
// pending_recordings. archive_audio writes its file before the history row is linked, so this must
// not run between those two steps for an id that pending_recordings doesn't name.
Result<std::size_t> HistoryStore::remove_discarded_recordings() const {
  auto connection = PARLINO_TRY(connect());
  auto named = PARLINO_TRY(connection.prepare(
      "SELECT EXISTS (SELECT 1 FROM history WHERE session_id = ?1) "
      "OR EXISTS (SELECT 1 FROM pending_recordings WHERE session_id = ?1)"));
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(recordings_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    if (!fs::is_regular_file(it->symlink_status(status_ec))) continue;
    const auto id = recording_of(it->path().filename().string());
    if (!id) continue;
    // One statement serves all files, and SQLite refuses new bindings until a stepped statement is
    // reset.
    PARLINO_TRY(named.reset());
    PARLINO_TRY(named.bind(1, *id));
    PARLINO_TRY(named.step());
    if (PARLINO_TRY(named.int64(0)) != 0) continue;
    if (fs::remove(it->path(), status_ec)) ++removed;
  }
  return removed;
}

FinishingRecordingGuard& FinishingRecordingGuard::operator=(FinishingRecordingGuard&& other) noexcept {
  if (this != &other) {
    // The guard held so far is released first, which may start its reap. Emptying `other` then
    // keeps one guard from lowering the count twice.
    release();
    store_ = std::exchange(other.store_, std::nullopt);
    recording_id_ = std::move(other.recording_id_);
  }
  return *this;
}

// Taking the store out first makes a second call do nothing. With two guards the count goes from 2
// to 1 and the call ends; the last one erases the entry and then reaps, as the recording is no
// longer protected from pruning.
void FinishingRecordingGuard::release() noexcept {
  auto store = std::exchange(store_, std::nullopt);
  if (!store) return;
  {
    // The block ends the lock before the reap, which hands the same guards to prune.
    auto& guards = *store->finishing_guards();
    std::lock_guard lock(guards.mutex);
    auto entry = guards.counts.find(recording_id_);
    if (entry == guards.counts.end()) return;
    if (--entry->second > 0) return;
    guards.counts.erase(entry);
  }
  auto reap = [store = std::move(*store), id = std::move(recording_id_)] {
    if (auto reaped = store.reap_voice_history(id); !reaped)
      warn_failure("finishing history reap failed", reaped.error(), {{"operation", "voice_local_storage"}});
  };
  // The reap blocks on the database, so with a runtime it goes to a blocking task; without one it
  // runs right here. Its failure is just logged either way.
  if (auto* runtime = rt::Runtime::try_current()) {
    (void)runtime->spawn(rt::spawn_blocking(std::move(reap)));
  } else {
    reap();
  }
}

}  // namespace parlino::history
