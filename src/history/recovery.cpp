/*
 * Tracks recordings from their start until their audio is stored elsewhere or given up, so that an
 * interrupted one can be picked up again. An owner row ties a recording to an account and its
 * output choice; a pending row together with a spool file marks audio that may still need
 * recovery. begin_capture_recovery creates the pair, and complete_capture_writer decides after
 * writing whether the spool is still needed. Removal of the pair runs through
 * discard_capture_recovery. Methods open their own connections, so the steps of one method are
 * separate commits and their order matters if the process stops between them.
 */
#include "history/recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "audio/recovery.h"
#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"
#include "history/durability_support.h"
#include "history/store.h"
#include "output_mode/output_selection.h"
#include "platform/paths.h"

namespace parlino::history {
namespace {

// IF NOT EXISTS leaves an older table as it is, so columns listed here that such a table may lack
// are added again in recovery::initialize.
constexpr std::string_view kTables = R"sql(
CREATE TABLE IF NOT EXISTS recording_owners (
  session_id TEXT PRIMARY KEY,
  account TEXT NOT NULL,
  discarded INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS pending_recordings (
  session_id TEXT PRIMARY KEY,
  account TEXT NOT NULL,
  target_app TEXT NOT NULL,
  created_at TEXT NOT NULL,
  run_id TEXT NOT NULL DEFAULT '',
  managed_finishing INTEGER NOT NULL DEFAULT 0
);
)sql";

constexpr std::string_view kAccountUnavailable = "recording account unavailable";
constexpr std::string_view kInvalidEntryKind = "invalid recording entry kind";
constexpr std::string_view kInvalidAttemptId = "invalid recording attempt ID";
constexpr std::string_view kInvalidCaptureId = "invalid capture ID";
constexpr std::string_view kSelectionTaken = "recording selection already belongs to another attempt";
constexpr std::string_view kSelectionNotOwned = "recording selection is not owned by this account";
constexpr std::string_view kOwnerChanged = "finishing recording owner changed";
constexpr std::string_view kEntryKinds[] = {"voice", "assistant", "translation_shortcut"};

Error not_a_uuid(std::string_view id) { return Error(fmt::format("invalid UUID: {:?}", id)); }

// The three checks shared by saving and retargeting a selection, in their order.
Result<void> check_selection_request(std::string_view recording_id, std::string_view account,
                                     std::string_view entry_kind) {
  if (account.empty()) return fail(kAccountUnavailable);
  if (std::find(std::begin(kEntryKinds), std::end(kEntryKinds), entry_kind) == std::end(kEntryKinds))
    return fail(kInvalidEntryKind);
  if (!Uuid::parse(recording_id)) return fail(not_a_uuid(recording_id).context(kInvalidAttemptId));
  return {};
}

std::string mode_name(const output_mode::OutputSelection& selection) {
  return std::string(output_mode_name(selection.mode));
}

// The account a recording belongs to: its owner row, else a voice statistics task of its id.
Result<std::optional<std::string>> recording_account(sqlite::Connection& connection, std::string_view recording_id) {
  for (auto sql : {"SELECT account FROM recording_owners WHERE session_id=?1",
                   "SELECT account FROM statistics_tasks WHERE kind='voice' AND task_id=?1"}) {
    auto query = PARLINO_TRY(connection.prepare(sql));
    PARLINO_TRY(query.bind_all(recording_id));
    if (PARLINO_TRY(query.step())) return PARLINO_TRY(query.text(0));
  }
  return std::optional<std::string>();
}

}  // namespace

namespace recovery {

// Has to run before output_versions::initialize, which adds entry_kind, output_mode and
// target_language to recording_owners. The selection_frozen column comes only from the last step,
// as kTables does not list it.
Result<void> initialize(sqlite::Connection& connection) {
  PARLINO_TRY(connection.execute(kTables));
  PARLINO_TRY(ensure_table_column(connection, "recording_owners", "discarded", "INTEGER NOT NULL DEFAULT 0"));
  PARLINO_TRY(ensure_table_column(connection, "pending_recordings", "run_id", "TEXT NOT NULL DEFAULT ''"));
  PARLINO_TRY(ensure_table_column(connection, "pending_recordings", "managed_finishing", "INTEGER NOT NULL DEFAULT 0"));
  PARLINO_TRY(ensure_table_column(connection, "recording_owners", "selection_frozen", "INTEGER NOT NULL DEFAULT 1"));
  return {};
}

// Created on first use and then the same for the life of the process, so a pending row with
// another value was last stamped by a different run. Rows that got the column's default hold ''
// and match no run.
const std::string& run_id() {
  static const std::string id = Uuid::new_v4().to_string();
  return id;
}

std::string pending_timestamp() { return format_rfc3339_offset(wall_now()); }

// A recording without an owner row counts as not discarded.
Result<bool> capture_discarded(sqlite::Connection& connection, std::string_view recording_id) {
  auto query = PARLINO_TRY(connection.prepare("SELECT discarded FROM recording_owners WHERE session_id=?1"));
  PARLINO_TRY(query.bind_all(recording_id));
  if (!PARLINO_TRY(query.step())) return false;
  return PARLINO_TRY(query.int64(0)) != 0;
}

// Works with or without an existing pending row. An existing one keeps its created_at but takes
// the current run id, so it now belongs to this process.
Result<void> mark_managed_finish(sqlite::Connection& connection, std::string_view recording_id,
                                 std::string_view account, std::string_view target_app) {
  auto upsert = PARLINO_TRY(connection.prepare(
      "INSERT INTO pending_recordings (session_id, account, target_app, created_at, run_id, managed_finishing) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 1) ON CONFLICT(session_id) DO UPDATE SET target_app=excluded.target_app, "
      "run_id=excluded.run_id, managed_finishing=1 WHERE pending_recordings.account=excluded.account"));
  PARLINO_TRY(upsert.bind_all(recording_id, account, target_app, pending_timestamp(), run_id()));
  PARLINO_TRY(upsert.run());
  // If the pending row belongs to another account, the WHERE clause blocks the update and the
  // count is 0. The row stays unchanged and the caller gets an error.
  if (connection.changes() != 1) return fail(kOwnerChanged);
  return {};
}

}  // namespace recovery

namespace durability {

Result<bool> retention_keeps_nothing(sqlite::Connection& connection) {
  return keeps_nothing(PARLINO_TRY(read_retention(connection)));
}

std::string history_timestamp() {
  std::string text = format_rfc3339(wall_now());
  return text.substr(0, text.find('.')) + "Z";
}

// For removals whose outcome does not matter to the caller: a failure, including a file that is
// already gone, is ignored.
void remove_quietly(const std::string& path) { (void)::unlink(path.c_str()); }

}  // namespace durability

Result<std::filesystem::path> HistoryStore::pending_audio_path(const std::filesystem::path& directory,
                                                               std::string_view recording_id) {
  // The id becomes part of a file name, so it must parse as a UUID first. That rules out text such
  // as "../x" that would lead out of the directory.
  if (!Uuid::parse(recording_id)) return fail(not_a_uuid(recording_id).context(kInvalidCaptureId));
  return directory / fmt::format(".capture-{}.pcm", recording_id);
}

// Returns the path of a new, empty spool, or no path when the retention setting keeps nothing. In
// that case the recording has an owner row but neither a pending row nor a file.
Result<std::optional<std::filesystem::path>> HistoryStore::begin_capture_recovery(
    std::string_view recording_id, std::string_view account, std::string_view target_app,
    const output_mode::OutputSelection& selection) const {
  if (account.empty()) return fail(kAccountUnavailable);
  {
    auto connection = PARLINO_TRY(connect());
    // OR IGNORE keeps an existing owner row, with its account and selection, and reports no error.
    // The ownership check that follows is what catches a row of another account.
    auto owner = PARLINO_TRY(connection.prepare(
        "INSERT OR IGNORE INTO recording_owners (session_id, account, output_mode, target_language) "
        "VALUES (?1, ?2, ?3, ?4)"));
    PARLINO_TRY(owner.bind_all(recording_id, account, mode_name(selection), selection.target_language));
    PARLINO_TRY(owner.run());
    PARLINO_TRY(ensure_recording_owner(recording_id, account));
    if (PARLINO_TRY(durability::retention_keeps_nothing(connection))) return std::optional<std::filesystem::path>();
  }
  // Owner-only like the WAV archive: the spool holds the user's voice.
  std::error_code ec;
  if (!std::filesystem::is_directory(recordings_dir_, ec))
    PARLINO_TRY(platform::paths::ensure_private_dir(recordings_dir_));
  auto spool = PARLINO_TRY(pending_audio_path(recordings_dir_, recording_id));
  // symlink_status does not follow links, so a dangling link also counts as taken. Checking before
  // the pending insert means that a name already in use fails without adding a row.
  if (std::filesystem::exists(std::filesystem::symlink_status(spool, ec)))
    return fail(Error(IoError{EEXIST}).context(fmt::format("failed to create {}", spool.string())));

  // The pending row goes first: a crash before the spool exists leaves a row that the recovery
  // removes, where a spool without its row would stay for ever.
  {
    auto connection = PARLINO_TRY(connect());
    auto pending = PARLINO_TRY(connection.prepare(
        "INSERT INTO pending_recordings (session_id, account, target_app, created_at, run_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5)"));
    PARLINO_TRY(pending.bind_all(recording_id, account, target_app, recovery::pending_timestamp(), recovery::run_id()));
    PARLINO_TRY(pending.run());
  }
  // O_EXCL makes the creation fail if the file appeared after the check above, and 0600 limits it
  // to its owner. The descriptor is closed again at once, since the caller receives only the path.
  const int fd = ::open(spool.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // The error is taken before the undo, whose database calls may change errno. The undo is best
    // effort, so the caller sees why the file could not be created even if the row could not be
    // removed.
    auto error = durability::last_io_error().context(fmt::format("failed to create {}", spool.string()));
    if (auto connection = connect()) {
      if (auto undo = connection->prepare("DELETE FROM pending_recordings WHERE session_id=?1"))
        if (undo->bind_all(recording_id)) (void)undo->run();
    }
    return fail(std::move(error));
  }
  ::close(fd);
  return std::optional<std::filesystem::path>(std::move(spool));
}

// Refuses only a recording known to belong to someone else. One with no recorded account passes,
// so callers that need an owner row must check for it themselves, as retarget_recording_selection
// does through its update count.
Result<void> HistoryStore::ensure_recording_owner(std::string_view recording_id, std::string_view account) const {
  auto connection = PARLINO_TRY(connect());
  auto owner = PARLINO_TRY(recording_account(connection, recording_id));
  if (owner && *owner != account) return fail(recovery::kOwnedByAnotherAccount);
  return {};
}

// Can be repeated with the same values, but a different selection for the same recording is
// refused; changing one is left to retarget_recording_selection. For an entry kind other than
// "voice" this must come before begin_capture_recovery, which creates the owner row without a
// kind, so that the column's default "voice" would no longer match.
Result<void> HistoryStore::save_recording_selection(std::string_view recording_id, std::string_view account,
                                                    const output_mode::OutputSelection& selection,
                                                    std::string_view entry_kind) const {
  PARLINO_TRY(check_selection_request(recording_id, account, entry_kind));
  auto connection = PARLINO_TRY(connect());
  const std::string mode = mode_name(selection);
  auto owner = PARLINO_TRY(connection.prepare(
      "INSERT OR IGNORE INTO recording_owners (session_id, account, output_mode, target_language, entry_kind) "
      "VALUES (?1, ?2, ?3, ?4, ?5)"));
  PARLINO_TRY(owner.bind_all(recording_id, account, mode, selection.target_language, entry_kind));
  PARLINO_TRY(owner.run());
  PARLINO_TRY(ensure_recording_owner(recording_id, account));
  // IS rather than = for the language, because two NULLs must count as equal. With = the result
  // would be NULL for modes without a target language.
  auto same = PARLINO_TRY(connection.prepare(
      "SELECT output_mode=?2 AND target_language IS ?3 AND entry_kind=?4 FROM recording_owners WHERE session_id=?1"));
  PARLINO_TRY(same.bind_all(recording_id, mode, selection.target_language, entry_kind));
  if (!PARLINO_TRY(same.step()) || PARLINO_TRY(same.int64(0)) == 0) return fail(kSelectionTaken);
  return {};
}

Result<void> HistoryStore::retarget_recording_selection(std::string_view recording_id, std::string_view account,
                                                        const output_mode::OutputSelection& selection,
                                                        std::string_view entry_kind) const {
  PARLINO_TRY(check_selection_request(recording_id, account, entry_kind));
  PARLINO_TRY(ensure_recording_owner(recording_id, account));
  auto connection = PARLINO_TRY(connect());
  auto update = PARLINO_TRY(connection.prepare(
      "UPDATE recording_owners SET output_mode=?3, target_language=?4, entry_kind=?5 "
      "WHERE session_id=?1 AND account=?2"));
  PARLINO_TRY(update.bind_all(recording_id, account, mode_name(selection), selection.target_language, entry_kind));
  PARLINO_TRY(update.run());
  // A row of another account has already failed the ownership check, so a count of 0 here normally
  // means that the recording has no owner row.
  if (connection.changes() != 1) return fail(kSelectionNotOwned);
  return {};
}

Result<void> HistoryStore::discard_capture_recovery(std::string_view recording_id) const {
  auto spool = PARLINO_TRY(pending_audio_path(recordings_dir_, recording_id));
  const auto remove_spool = [&]() -> Result<void> {
    // A file that is already gone counts as removed, so the whole discard can be repeated after a
    // partial failure.
    if (::unlink(spool.c_str()) != 0 && errno != ENOENT)
      return fail(durability::last_io_error().context(fmt::format("failed to remove {}", spool.string())));
    return {};
  };
  // A spool still being written stays to its writer, whose completion removes it once the pending
  // row is gone (complete_capture_writer).
  const bool being_written = audio::recovery::is_active(spool);
  // The file goes before the row. If the removal fails, the method returns with the pending row
  // still there, and a later attempt can find the recording again.
  if (!being_written) PARLINO_TRY(remove_spool());
  auto connection = PARLINO_TRY(connect());
  auto remove = PARLINO_TRY(connection.prepare("DELETE FROM pending_recordings WHERE session_id=?1"));
  PARLINO_TRY(remove.bind_all(recording_id));
  PARLINO_TRY(remove.run());
  // A writer that finished meanwhile still found the row and kept its spool.
  if (being_written && !audio::recovery::is_active(spool)) PARLINO_TRY(remove_spool());
  return {};
}

// For callers that cannot act on a failed cleanup. The failure is only logged, and if the spool
// could not be removed before the row was touched, the pending row remains for a later attempt.
void HistoryStore::cleanup_finished_capture(std::string_view recording_id) const {
  if (!discard_capture_recovery(recording_id))
    log::warn(kLogTarget, "finished capture cleanup failed", {{"operation", "voice_local_storage"}});
}

// Keeps the spool unless there is a reason to drop it: the recording was given up, retention keeps
// nothing, or the history entry already has its audio file. A recording without a history entry
// therefore keeps its spool for recovery.
Result<void> HistoryStore::complete_capture_writer(std::string_view recording_id) const {
  bool discard = false;
  {
    auto connection = PARLINO_TRY(connect());
    // The second column is true while the entry is still processing, its delivery is pending and a
    // managed finish is marked on the pending row. Such an entry keeps its spool even if it
    // already names an audio file.
    auto row = PARLINO_TRY(connection.prepare(
        "SELECT audio_path, delivery_method='pending' AND status='processing' AND EXISTS "
        "(SELECT 1 FROM pending_recordings AS p WHERE p.session_id=history.session_id AND p.managed_finishing=1) "
        "FROM history WHERE session_id=?1"));
    PARLINO_TRY(row.bind_all(recording_id));
    const bool has_row = PARLINO_TRY(row.step());
    // The columns may be read only after a step that returned a row, hence the has_row test in
    // front of each.
    const auto audio_path = has_row ? PARLINO_TRY(row.optional_text(0)) : std::nullopt;
    const bool awaits_managed_finish = has_row && PARLINO_TRY(row.int64(1)) != 0;
    auto pending = PARLINO_TRY(connection.prepare("SELECT 1 FROM pending_recordings WHERE session_id=?1"));
    PARLINO_TRY(pending.bind_all(recording_id));
    // No pending row: the recording was discarded while its writer ran; nothing may recover it.
    if (!PARLINO_TRY(pending.step()) || PARLINO_TRY(recovery::capture_discarded(connection, recording_id))) {
      discard = true;
    } else if (PARLINO_TRY(durability::retention_keeps_nothing(connection))) {
      discard = true;
    } else if (has_row && !awaits_managed_finish && audio_path) {
      std::error_code ec;
      // The path in the entry is not enough; the file itself must be there. If it is absent or
      // cannot be examined, this gives false and the spool stays as the remaining copy.
      discard = std::filesystem::is_regular_file(std::filesystem::path(*audio_path), ec);
    }
  }
  if (!discard) return {};
  // Called after the block has closed its connection, as the discard opens its own.
  return discard_capture_recovery(recording_id);
}

Result<void> HistoryStore::clear_pending_recordings_for_account(std::optional<std::string_view> account) const {
  std::string live;
  {
    // The ids are copied under the lock, which is released before the database work so that other
    // threads do not wait for it. They are passed on as JSON text, which json_each below unpacks
    // into rows.
    std::lock_guard lock(finishing_guards_->mutex);
    live = finishing_guards_->protected_ids();
  }
  // ?1 the account, NULL for every account; ?2 the recordings this process still makes or finishes.
  constexpr std::string_view kGivenUp =
      "SELECT session_id FROM pending_recordings WHERE (?1 IS NULL OR account=?1) "
      "AND session_id NOT IN (SELECT value FROM json_each(?2))";
  auto connection = PARLINO_TRY(connect());
  // Marking has to precede the removal, because the subquery finds the recordings through the
  // pending rows that the loop below deletes. The flag outlives those rows, and
  // complete_capture_writer discards a flagged recording even if its own removal did not get that
  // far.
  auto mark = PARLINO_TRY(connection.prepare(fmt::format(
      "UPDATE recording_owners SET discarded=1 WHERE (?1 IS NULL OR account=?1) AND session_id IN ({})", kGivenUp)));
  PARLINO_TRY(mark.bind_all(account, live));
  PARLINO_TRY(mark.run());
  // The ids are collected before the first discard, so the list is complete before other
  // connections start deleting from the table it was read from.
  std::vector<std::string> ids;
  auto list = PARLINO_TRY(connection.prepare(kGivenUp));
  PARLINO_TRY(list.bind_all(account, live));
  while (PARLINO_TRY(list.step())) ids.push_back(PARLINO_TRY(list.text(0)));
  // The first failure ends the loop. Recordings not reached keep their pending rows but are
  // already marked as discarded.
  for (const auto& id : ids) PARLINO_TRY(discard_capture_recovery(id));
  return {};
}

}  // namespace parlino::history
