// The recording durability operations the dictation controller and the voice finish call: history
// rows of recordings that start, fail or are cancelled, the crash-safe spool, the exactly-once
// commit of a final with its delivery claim, and the per-recording statistics. `StoreDurability`
// (history/store_durability.h) implements it over the history store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "history/voice_finish.h"
#include "output_mode/output_selection.h"
#include "platform/application_names.h"
#include "productivity/toolkit.h"

namespace parlino::history {

struct SessionOutcome {
  std::string raw_text;
  std::string clean_text;
  std::string target_application;
  std::string delivery_method;
  std::string status;  // "processing", "completed", "error", "no_text", "dismissed", "cancelled"
};

class RecordingDurability {
 public:
  virtual ~RecordingDurability() = default;
  [[nodiscard]] virtual Result<void> finalize_session(const std::string& session_id, const SessionOutcome& outcome) = 0;
  [[nodiscard]] virtual Result<void> set_session_failure(const std::string& session_id, std::string_view stage,
                                                         std::string_view code, std::string_view message) = 0;
  // Writes the audio and upserts the row as cancelled; false when there was nothing to save.
  [[nodiscard]] virtual Result<bool> save_audio_session_for_owner(const std::string& recording_id,
                                                                  const std::string& application,
                                                                  std::span<const std::int16_t> samples) = 0;
  [[nodiscard]] virtual Result<void> discard_capture_recovery(const std::string& recording_id) = 0;
  // Entry kinds: "voice", "translation_shortcut", "assistant".
  [[nodiscard]] virtual Result<void> save_recording_selection(const std::string& recording_id,
                                                              const std::string& account_id,
                                                              const output_mode::OutputSelection& selection,
                                                              std::string_view entry_kind) = 0;
  // The spool file to append to, or none when nothing is kept.
  [[nodiscard]] virtual Result<std::optional<std::filesystem::path>> begin_capture_recovery(
      const std::string& recording_id, const std::string& account_id, const std::string& application,
      const output_mode::OutputSelection& selection) = 0;
  [[nodiscard]] virtual Result<void> complete_capture_writer(const std::string& session_id) = 0;
  // What names the application the recording is for (its executable aside); after the start's
  // `begin_capture_recovery`.
  [[nodiscard]] virtual Result<void> record_target_application(const std::string& recording_id,
                                                               const platform::ApplicationIdentity& application) = 0;
  [[nodiscard]] virtual Result<void> ensure_recording_owner(const std::string& recording_id,
                                                            const std::string& account_id) = 0;
  // Changes the selection of a recording while it is finished (a new translation target).
  [[nodiscard]] virtual Result<void> retarget_recording_selection(const std::string& recording_id,
                                                                  const std::string& account_id,
                                                                  const output_mode::OutputSelection& selection,
                                                                  std::string_view entry_kind) = 0;

  // The final of a voice task, committed once; `still_current` is asked under the write lock and
  // again right before the commit.
  [[nodiscard]] virtual Result<VoiceFinalCommit> commit_retained_voice_final_with_error(
      const RetainedVoiceFinal& final_result, const std::optional<VoiceFinalError>& error,
      const std::function<bool()>& still_current) = 0;
  // A retry takes the row over from `current_operation_id` (or from no operation).
  [[nodiscard]] virtual Result<bool> begin_voice_finish_attempt(const std::string& account_id,
                                                                const std::string& recording_id,
                                                                const std::optional<std::string>& current_operation_id,
                                                                const std::string& new_operation_id) = 0;
  [[nodiscard]] virtual Result<bool> mark_voice_finish_timeout(const std::string& account_id,
                                                               const std::string& recording_id,
                                                               const std::string& operation_id,
                                                               const output_mode::OutputSelection& selection) = 0;
  // Whether the committed result may still be pasted automatically.
  [[nodiscard]] virtual Result<bool> voice_delivery_claim_current(const std::string& account_id,
                                                                  const std::string& recording_id,
                                                                  const std::string& task_id) = 0;
  // Methods: "clipboard", "auto_insert", "paste_unconfirmed", "manual_copy_required".
  [[nodiscard]] virtual Result<bool> annotate_voice_delivery(const std::string& account_id,
                                                             const std::string& recording_id,
                                                             const std::string& task_id, std::string_view method) = 0;
  // Removes the spool and pending row of a finished recording with audio; never fails.
  virtual void cleanup_finalized_voice_capture(const std::string& recording_id) = 0;
  [[nodiscard]] virtual Result<bool> owns_undiscarded_voice_recording(
      const std::string& account_id, const std::string& recording_id,
      const std::optional<std::string>& operation_id) = 0;

  // The account's writing toolkit frozen when a recording starts, then stored once on its owner
  // row (true when this call stored it).
  [[nodiscard]] virtual Result<productivity::FrozenProductivity> productivity_snapshot(
      const std::string& account_id) = 0;
  [[nodiscard]] virtual Result<bool> persist_recording_productivity(const std::string& recording_id,
                                                                    const std::string& account_id,
                                                                    const productivity::FrozenProductivity& frozen) = 0;
  // account_statistics: the "voice" task row and its audio duration.
  [[nodiscard]] virtual Result<void> register_voice_task(const std::string& task_id) = 0;
  [[nodiscard]] virtual Result<void> set_voice_duration(const std::string& task_id, std::uint64_t milliseconds) = 0;
};

}  // namespace parlino::history
