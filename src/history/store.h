// HistoryStore: the handle on the local database `history.db` and the private `recordings`
// folder beside it. Every operation takes its own connection with `connect` and gives it up at its
// end; connections come from a pool shared by all clones (`sqlite::ConnectionPool`), so that each
// one behaves as a new connection without paying for opening and closing it. Operations block;
// callers in tasks run them on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "context/cleanup/record.h"
#include "core/sqlite.h"
#include "history/batched_deletion.h"
#include "history/settings.h"
#include "history/summaries.h"
#include "platform/application_names.h"
#include "productivity/toolkit.h"

namespace parlino::output_mode {
struct OutputSelection;
struct OutputSettings;
}  // namespace parlino::output_mode

namespace parlino::history {

enum class FinalStatus;
enum class AudioArchiveOutcome;
struct HistoryAudioRow;
struct HistoryRecording;
class FinishingRecordingGuard;
struct RetainedVoiceFinal;
struct VoiceFinalError;
struct VoiceFinalCommit;
struct AssistantSourceRecord;
struct HistoryOperationSnapshot;
class ListTotals;

// The database was written by a newer client.
struct FutureHistorySchema {
  std::int32_t found = 0;
  std::int32_t supported = 0;
};
std::string display_text(const FutureHistorySchema& e);

inline constexpr std::int32_t kSupportedSchemaVersion = 1;
// How long a connection waits for another writer before failing with SQLite's busy error.
inline constexpr std::chrono::seconds kBusyTimeout{5};

// Per recording session id, the number of active protections of a recording this process is still
// making or finishing.
struct FinishingGuards {
  std::mutex mutex;
  std::map<std::string, std::uint64_t> counts;

  // The protected recordings' ids as a JSON array, for `json_each`; the caller holds `mutex`.
  std::string protected_ids() const;
};

// What a prune removed, a batch at most; the caller deletes the files and cancels captures after
// its commit (`HistoryStore::settle_prune`).
struct PruneResult {
  std::vector<std::string> audio_paths;
  std::vector<std::string> session_ids;
  // Rows beyond the batch are still to be pruned.
  bool more = false;
};

struct RetentionImpact {
  std::uint64_t records = 0;
  std::uint64_t recordings = 0;
};

// `user_version` check: Current (1), Uninitialised (0); newer or negative versions are errors.
enum class SchemaState { Uninitialised, Current };
[[nodiscard]] Result<SchemaState> supported_version(sqlite::Connection& connection);

// Adds `column` with `definition` to `table` unless present; true when it added it.
[[nodiscard]] Result<bool> ensure_table_column(sqlite::Connection& connection, std::string_view table,
                                               std::string_view column, std::string_view definition);

// The largest retention limit, and the error of a larger one.
inline constexpr std::uint32_t kMaxRetention = 100000;
inline constexpr std::string_view kRetentionOutOfRange = "history retention is out of range";

// Entries outside the newest `limit` (all accounts) and how many of them have audio.
[[nodiscard]] Result<RetentionImpact> retention_impact(sqlite::Connection& connection, std::uint32_t limit);

// Clones are plain copies: both paths, one shared `finishing_guards` map and one connection pool.
class HistoryStore {
 public:
  [[nodiscard]] static Result<HistoryStore> open(std::string_view product_id);

  [[nodiscard]] Result<sqlite::Connection> connect() const;
  // Opens a second connection ahead of need (blocking; see `sqlite::ConnectionPool::open_spare`).
  [[nodiscard]] Result<void> open_spare_connection() const { return pool_->open_spare(); }
  // Closes the idle connections of every clone, so that the database is one file again at exit;
  // later operations still work, each on a connection of its own.
  void close_connections() const { pool_->close(); }
  const std::filesystem::path& database_path() const noexcept { return database_path_; }
  const std::filesystem::path& recordings_dir() const noexcept { return recordings_dir_; }
  const std::shared_ptr<FinishingGuards>& finishing_guards() const noexcept { return finishing_guards_; }

  // Single preferences, each on its own connection.
  [[nodiscard]] Result<std::optional<std::string>> ui_language() const;
  [[nodiscard]] Result<std::string> update_mode() const;
  [[nodiscard]] Result<std::string> voice_hotkey() const;
  [[nodiscard]] Result<std::string> assistant_hotkey() const;
  [[nodiscard]] Result<std::vector<std::string>> input_languages() const;
  [[nodiscard]] Result<std::optional<std::string>> microphone_device() const;
  [[nodiscard]] Result<std::vector<std::string>> quick_dock_buttons() const;
  [[nodiscard]] Result<bool> quick_dock_enabled() const;
  [[nodiscard]] Result<void> set_quick_dock_enabled(bool enabled) const;
  [[nodiscard]] Result<bool> voice_history_disabled() const;
  [[nodiscard]] Result<bool> cleanup_context_enabled() const;
  [[nodiscard]] Result<bool> recording_sounds_enabled() const;
  [[nodiscard]] Result<std::uint8_t> recording_sounds_volume() const;
  [[nodiscard]] Result<bool> mute_other_audio_while_recording() const;
  [[nodiscard]] Result<bool> capsule_finish_hint_seen() const;
  [[nodiscard]] Result<void> set_capsule_finish_hint_seen(bool seen) const;
  [[nodiscard]] Result<bool> onboarding_permissions_done() const;
  [[nodiscard]] Result<void> set_onboarding_permissions_done(bool done) const;
  [[nodiscard]] Result<void> mark_autostart_default_seed(std::string_view value) const;

  // True while the voice, Assistant and translation shortcuts are all the defaults.
  [[nodiscard]] Result<bool> uses_default_hotkeys() const;
  [[nodiscard]] Result<output_mode::OutputSettings> output_settings() const;

  // The interface settings object, and an all-or-nothing update that returns the new object.
  [[nodiscard]] Result<nlohmann::json> ui_settings_snapshot() const;
  [[nodiscard]] Result<nlohmann::json> update_ui_settings(const nlohmann::json& changes) const;
  // After an upgrade the home view's summaries are filled again while the view is in use; `open`
  // adds the first batch (all of a small history). Adds the next batch of the rows still missing,
  // newest first, in one short transaction.
  [[nodiscard]] Result<summaries::Backfill> extend_summaries() const;
  // The same for the search index (history/search_index), which searches use once it is whole;
  // first it drops the documents that deleted entries left.
  [[nodiscard]] Result<summaries::Backfill> extend_search_index() const;
  // Merges a part of the search index's segments (history/search_index); Complete when nothing
  // is left to merge.
  [[nodiscard]] Result<summaries::Backfill> compact_search_index() const;
  // After a deletion of many entries: extends the search index until nothing is left, pausing
  // between the steps for waiting writers; a failure is logged and the rest waits for the next start.
  void settle_search_index() const;
  // Gives the file's free pages back in steps (`batched_deletion::release_free_pages`); a failure
  // is logged and the pages wait for the next clear.
  void release_free_pages() const;
  // One consistent snapshot of the home view and settings for `account`; while the summaries
  // are being filled it counts and lists the rows added so far.
  [[nodiscard]] Result<nlohmann::json> ui_state_for_account(std::string_view display_name, std::string_view product_id,
                                                            std::uint32_t limit, std::uint32_t offset,
                                                            std::optional<std::string_view> account) const;

  // Retention preview for the settings page: {records, recordings, signature}.
  [[nodiscard]] Result<nlohmann::json> history_retention_impact(std::uint32_t limit) const;
  // Applies `retention` to `batch_entries` rows at most, inside the caller's transaction; never
  // commits.
  [[nodiscard]] static Result<PruneResult> prune(FinishingGuards& guards, sqlite::Connection& connection,
                                                 Retention retention,
                                                 std::int64_t batch_entries = batched_deletion::kFirstBatch);
  // After the commit of a prune: its captures end and its files go, then the rows left beyond its
  // batch are pruned a batch per transaction (a failure there is logged; the next prune goes on)
  // and the search index settled.
  void settle_prune(const PruneResult& pruned) const;

  // The recording audio archive (history/audio_archive.cpp). A WAV file is written and renamed
  // with no connection open, then linked to its row in one transaction. With an `owner` the save
  // is a finish managed for that account; without one an unmanaged save.
  [[nodiscard]] Result<AudioArchiveOutcome> save_audio_session_for_owner(std::optional<std::string_view> owner,
                                                                         std::string_view recording_id,
                                                                         std::span<const std::int16_t> samples,
                                                                         std::string_view target_app,
                                                                         FinalStatus status) const;
  // Unmanaged; true exactly when saved.
  [[nodiscard]] Result<bool> save_audio_session(std::string_view recording_id, std::span<const std::int16_t> samples,
                                                std::string_view target_app, FinalStatus status) const;
  // Managed, status "processing", under `ARCHIVE`. `before_link` runs once the WAV is written, before
  // the linking transaction asks for the write lock.
  [[nodiscard]] Result<AudioArchiveOutcome> save_finishing_voice_audio(
      std::string_view owner, std::string_view recording_id, std::span<const std::int16_t> samples,
      std::string_view target_app, const std::function<void()>& before_link = {}) const;
  [[nodiscard]] Result<HistoryAudioRow> history_audio_row(std::int64_t history_id) const;
  // The entry's audio file, canonical and inside the recordings folder.
  [[nodiscard]] Result<std::filesystem::path> audio_path(std::int64_t history_id) const;
  // `stored` resolved, when it lies inside `directory` (compared component by component).
  [[nodiscard]] static Result<std::filesystem::path> safe_audio_path(const std::filesystem::path& directory,
                                                                     std::string_view stored);
  [[nodiscard]] Result<HistoryRecording> recording(std::int64_t history_id) const;
  // Deletes the listed files that lie inside `recordings_dir`; failures are ignored.
  static void remove_audio_files(const std::filesystem::path& recordings_dir, std::span<const std::string> paths);
  // Keeps the recording's row from pruning and clearing until the last guard is dropped.
  [[nodiscard]] Result<FinishingRecordingGuard> protect_finishing_recording(std::string_view recording_id) const;
  // Prunes what the protection held back; fails at once behind another writer.
  [[nodiscard]] Result<void> reap_voice_history(std::string_view recording_id) const;
  // Earlier archives left as "<id>.wav.prev" by an ended process: removed when "<id>.wav" exists,
  // else put back.
  void settle_previous_archives() const;
  // Removes the audio files of recordings that neither a history row nor a pending recording
  // names any more (a deletion killed between its commit and the file's removal): archives, their
  // temporary and earlier copies and capture spools, regular files only. Call at start, before
  // any recording can begin; the number removed.
  [[nodiscard]] Result<std::size_t> remove_discarded_recordings() const;

  // History rows of recordings that end outside the voice-finish commit (history/session_rows.cpp).
  [[nodiscard]] Result<void> finalize_session(std::string_view recording_id, std::string_view raw_text,
                                              std::string_view clean_text, std::string_view target_app,
                                              std::string_view delivery_method, std::string_view status) const;
  [[nodiscard]] Result<void> set_session_failure(std::string_view recording_id, std::string_view stage,
                                                 std::string_view code, std::string_view message) const;
  // Stores the recording's frozen cleanup context on its row, once, for the owning account; true
  // when this call stored it. Keeps a pending automatic delivery's claim.
  [[nodiscard]] Result<bool> persist_cleanup_context(std::string_view recording_id,
                                                     const context::cleanup::CleanupContextV1& context,
                                                     std::string_view account) const;
  // The context stored on the history row `history_id` for `account`; none when absent, too long,
  // unreadable or invalid.
  [[nodiscard]] Result<std::optional<context::cleanup::CleanupContextV1>> load_cleanup_context(
      std::int64_t history_id, std::string_view account) const;
  // The account's effective toolkit frozen for a recording that starts; caches the loaded snapshot
  // for an account without a cache row. ProductivityFailure: kAccountUnavailable, kInvalidCache.
  [[nodiscard]] Result<productivity::FrozenProductivity> productivity_snapshot(std::string_view account) const;
  // Stores the toolkit on the recording's owner row, once, for its own undiscarded account while
  // history is kept; true when this call stored it.
  [[nodiscard]] Result<bool> persist_recording_productivity(std::string_view recording_id, std::string_view account,
                                                            const productivity::FrozenProductivity& frozen) const;
  // The toolkit frozen on the recording of history row `history_id`, for `account`; none when
  // absent, too long, unreadable or invalid.
  [[nodiscard]] Result<std::optional<productivity::FrozenProductivity>> load_recording_productivity(
      std::int64_t history_id, std::string_view account) const;

  // Adds the version of `task_id` to the entry of recording `session_id` and selects it, in one
  // transaction; success without writing when the recording has no entry or the task a version.
  [[nodiscard]] Result<void> record_output_version(std::string_view session_id, std::string_view task_id,
                                                   std::string_view mode_name,
                                                   std::optional<std::string_view> target_language,
                                                   std::string_view raw_text, std::string_view text) const;

  // The History list (history/list.cpp): {items, next_cursor, total} of one page of `category`
  // ("all", "voice", "transform", "assistant", "translation") matching `query`, after `cursor`.
  [[nodiscard]] Result<nlohmann::json> history_list_for_account(std::optional<std::string_view> account,
                                                                std::string_view category, std::string_view query,
                                                                std::optional<std::string_view> cursor,
                                                                std::uint32_t limit) const;
  // One entry's detail (history/detail.cpp): its row, output versions, view state and decoration.
  [[nodiscard]] Result<nlohmann::json> history_detail_for_account(std::string_view id,
                                                                  std::optional<std::string_view> account) const;
  // Succeeds when entry `id` belongs to `account`.
  [[nodiscard]] Result<void> ensure_history_visible(std::int64_t id, std::optional<std::string_view> account) const;
  // Changes the entry's display options and answers its fresh detail (history/view_state.cpp).
  [[nodiscard]] Result<nlohmann::json> history_view_state_for_account(std::int64_t id, const nlohmann::json& changes,
                                                                      std::optional<std::string_view> account) const;
  [[nodiscard]] Result<void> apply_history_view_state(std::int64_t id, const nlohmann::json& changes) const;

  // History operations on an entry's row (history/operations.cpp).
  [[nodiscard]] Result<std::string> begin_history_operation_snapshot(std::int64_t id, std::string_view kind,
                                                                     const output_mode::OutputSelection& selection,
                                                                     std::optional<std::string_view> source_version_id,
                                                                     std::string_view raw_text) const;
  [[nodiscard]] Result<void> complete_history_operation_with_output(
      std::int64_t id, std::string_view operation_id, std::string_view task_id, std::string_view mode_name,
      std::optional<std::string_view> target_language, std::optional<std::string_view> raw_text,
      std::string_view text) const;
  [[nodiscard]] Result<void> fail_history_operation_for(std::int64_t id, std::string_view operation_id,
                                                        std::string_view stage, std::string_view error_code,
                                                        std::string_view error_message) const;
  [[nodiscard]] Result<std::optional<HistoryOperationSnapshot>> history_operation_snapshot(std::int64_t id) const;
  // Closes every entry an earlier run left 'processing' as interrupted.
  [[nodiscard]] Result<void> recover_history_operations() const;

  // Deletion and clearing (history/deletion.cpp); files go after the commit.
  [[nodiscard]] Result<void> delete_entry(std::int64_t id) const;
  [[nodiscard]] Result<void> clear_history_for_account(std::optional<std::string_view> account) const;
  [[nodiscard]] Result<void> clear_history_all() const;
  [[nodiscard]] Result<void> delete_assistant_history_entry(std::string_view id,
                                                            std::optional<std::string_view> account) const;

  // Saved assistant answers (history/assistant_history.cpp).
  [[nodiscard]] Result<void> record_assistant_qa(std::string_view account, std::string_view question,
                                                 std::optional<std::string_view> selection, std::string_view answer,
                                                 std::span<const AssistantSourceRecord> sources,
                                                 std::optional<std::int64_t> thinking_ms,
                                                 std::string_view status) const;
  [[nodiscard]] Result<std::vector<nlohmann::json>> recent_assistant_qa(std::optional<std::string_view> account,
                                                                        std::uint32_t limit) const;
  [[nodiscard]] Result<nlohmann::json> assistant_history_entry(std::string_view id,
                                                               std::optional<std::string_view> account) const;
  // Answers of `account` matching `query`, newest first by (created_at, id): older than `before`
  // (and, with `before_id`, of the same second with a smaller id), from `lower_bound` inclusive.
  [[nodiscard]] static Result<std::vector<nlohmann::json>> assistant_history_rows(
      sqlite::Connection& connection, std::string_view query, std::optional<std::string_view> account,
      std::optional<std::string_view> before, std::optional<std::string_view> before_id,
      std::optional<std::string_view> lower_bound, std::int64_t limit);
  [[nodiscard]] static Result<std::int64_t> assistant_history_count(sqlite::Connection& connection,
                                                                    std::optional<std::string_view> account,
                                                                    std::string_view query);

  // Recording ownership, pending recordings and capture spools (history/recovery.cpp).
  // ".capture-<id>.pcm" in `directory`; "invalid capture ID" when the id is not a UUID.
  [[nodiscard]] static Result<std::filesystem::path> pending_audio_path(const std::filesystem::path& directory,
                                                                        std::string_view recording_id);
  // Owner row, pending row and an empty spool; the spool's path, or none when history keeps nothing.
  [[nodiscard]] Result<std::optional<std::filesystem::path>> begin_capture_recovery(
      std::string_view recording_id, std::string_view account, std::string_view target_app,
      const output_mode::OutputSelection& selection) const;
  [[nodiscard]] Result<void> ensure_recording_owner(std::string_view recording_id, std::string_view account) const;
  // The application a recording's text is for, as it named itself at the start (history/target_applications.cpp);
  // the recording's owner row must exist.
  [[nodiscard]] Result<void> record_target_application(std::string_view recording_id,
                                                       const platform::ApplicationIdentity& application) const;
  // The recorded applications of the history entries `history_ids` that have one, by entry id.
  [[nodiscard]] Result<std::map<std::string, platform::ApplicationIdentity>> target_applications(
      std::span<const std::string> history_ids) const;
  // Entry kinds: "voice", "assistant", "translation_shortcut".
  [[nodiscard]] Result<void> save_recording_selection(std::string_view recording_id, std::string_view account,
                                                      const output_mode::OutputSelection& selection,
                                                      std::string_view entry_kind) const;
  [[nodiscard]] Result<void> retarget_recording_selection(std::string_view recording_id, std::string_view account,
                                                          const output_mode::OutputSelection& selection,
                                                          std::string_view entry_kind) const;
  // Removes the spool and the pending row, unless a capture writer of this process still holds it.
  [[nodiscard]] Result<void> discard_capture_recovery(std::string_view recording_id) const;
  // The same; a failure is logged as a warning and dropped.
  void cleanup_finished_capture(std::string_view recording_id) const;
  // Settles the spool once its writer stopped: kept while no WAV holds the audio.
  [[nodiscard]] Result<void> complete_capture_writer(std::string_view recording_id) const;
  // Discards every pending recording of `account` (none: of every account) but those this process
  // still makes or finishes (protected), which their own finish settles.
  [[nodiscard]] Result<void> clear_pending_recordings_for_account(std::optional<std::string_view> account) const;

  // Recovery of recordings an earlier process left pending (history/recovery_run.cpp): the number
  // restored. Runs never overlap; `keep_going` is asked before the database is opened, before each
  // recording and between reading its spool and writing anything for it.
  [[nodiscard]] Result<std::size_t> recover_interrupted(std::string_view account) const;
  [[nodiscard]] Result<std::size_t> recover_interrupted_while(std::string_view account,
                                                              const std::function<bool()>& keep_going) const;
  // Ends a managed finish whose WAV is on disk as failed "interrupted"; false when nothing matched.
  [[nodiscard]] Result<bool> interrupt_staged_wav(std::string_view account, std::string_view recording_id,
                                                  bool earlier_run_only) const;

  // Exactly-once final commits and the delivery claim (history/voice_finish.cpp). `still_current`
  // is asked after the write lock is taken and again right before the commit.
  [[nodiscard]] Result<VoiceFinalCommit> commit_retained_voice_final_with_error(
      const RetainedVoiceFinal& final_result, const std::optional<VoiceFinalError>& error,
      const std::function<bool()>& still_current) const;
  [[nodiscard]] Result<bool> begin_voice_finish_attempt(std::string_view account, std::string_view session_id,
                                                        std::optional<std::string_view> current_operation_id,
                                                        std::string_view new_operation_id) const;
  [[nodiscard]] Result<bool> mark_voice_finish_timeout(std::string_view account, std::string_view session_id,
                                                       std::string_view operation_id,
                                                       const output_mode::OutputSelection& selection) const;
  [[nodiscard]] Result<bool> voice_delivery_claim_current(std::string_view account, std::string_view session_id,
                                                          std::string_view task_id) const;
  [[nodiscard]] Result<bool> annotate_voice_delivery(std::string_view account, std::string_view session_id,
                                                     std::string_view task_id, std::string_view method) const;
  // Removes the spool and pending row once the row has audio and a terminal status; never fails.
  void cleanup_finalized_voice_capture(std::string_view session_id) const;
  [[nodiscard]] Result<bool> owns_undiscarded_voice_recording(std::string_view account, std::string_view session_id,
                                                              std::optional<std::string_view> operation_id) const;

 private:
  HistoryStore(std::filesystem::path database_path, std::filesystem::path recordings_dir,
               std::shared_ptr<sqlite::ConnectionPool> pool)
      : database_path_(std::move(database_path)),
        recordings_dir_(std::move(recordings_dir)),
        finishing_guards_(std::make_shared<FinishingGuards>()),
        pool_(std::move(pool)) {}
  [[nodiscard]] static Result<void> initialize(sqlite::Connection& connection);
  // The archive of `save_audio_session_for_owner`; `mark_interrupted` marks an "error" row failed as
  // "interrupted" inside the linking transaction, so that a crash cannot keep the audio without the mark.
  [[nodiscard]] Result<AudioArchiveOutcome> archive_audio(std::optional<std::string_view> owner,
                                                          std::string_view recording_id,
                                                          std::span<const std::int16_t> samples,
                                                          std::string_view target_app, FinalStatus status,
                                                          bool mark_interrupted,
                                                          const std::function<void()>& before_link = {}) const;

  std::filesystem::path database_path_;
  std::filesystem::path recordings_dir_;
  std::shared_ptr<FinishingGuards> finishing_guards_;
  std::shared_ptr<sqlite::ConnectionPool> pool_;
  std::shared_ptr<ListTotals> list_totals_;
};

}  // namespace parlino::history
