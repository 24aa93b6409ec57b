/*
 * Adapts a HistoryStore to the RecordingDurability interface, so that code working against the
 * interface writes to the local history database. Most overrides pass straight through to the
 * store on the caller's thread, and blocking store calls block here too. Registering a voice task
 * and setting its duration go instead to two callables supplied at construction. The two factory
 * functions at the end are the way in: one takes the callables directly, the other borrows them
 * from another RecordingDurability.
 */
#include "history/store_durability.h"

#include "history/audio_archive.h"

namespace parlino::history {
namespace {

// Holds no state of its own beyond the store copy and the two callables, so call order matters
// only as far as the store's rows demand it. Argument order needs care: the finish and delivery
// methods take the account first, while the capture, selection and toolkit methods take the
// recording first. Both are plain strings, so a swapped pair still compiles.
class StoreDurability final : public RecordingDurability {
 public:
  StoreDurability(HistoryStore store, RegisterVoiceTask register_task, SetVoiceDuration set_duration)
      : store_(std::move(store)), register_task_(std::move(register_task)), set_duration_(std::move(set_duration)) {}

  Result<void> finalize_session(const std::string& session_id, const SessionOutcome& o) override {
    // The outcome is unpacked into adjacent string parameters, so only position tells raw text
    // from clean text, or the delivery method from the status.
    return store_.finalize_session(session_id, o.raw_text, o.clean_text, o.target_application, o.delivery_method,
                                   o.status);
  }
  Result<void> set_session_failure(const std::string& session_id, std::string_view stage, std::string_view code,
                                   std::string_view message) override {
    return store_.set_session_failure(session_id, stage, code, message);
  }
  Result<bool> save_audio_session_for_owner(const std::string& recording_id, const std::string& application,
                                            std::span<const std::int16_t> samples) override {
    // Without an owner this is the store's unmanaged save, recorded as Dismissed. A store error
    // returns to the caller from here.
    auto outcome = PARLINO_TRY(
        store_.save_audio_session_for_owner(std::nullopt, recording_id, samples, application, FinalStatus::Dismissed));
    // Every outcome other than Saved becomes false, so false means the call ran without an error
    // but did not save the audio.
    return outcome == AudioArchiveOutcome::Saved;
  }
  Result<void> discard_capture_recovery(const std::string& recording_id) override {
    return store_.discard_capture_recovery(recording_id);
  }
  Result<void> save_recording_selection(const std::string& recording_id, const std::string& account_id,
                                        const output_mode::OutputSelection& selection,
                                        std::string_view entry_kind) override {
    return store_.save_recording_selection(recording_id, account_id, selection, entry_kind);
  }
  // Two layers to check: an error means the call failed, while a successful result holding no path
  // means history keeps nothing and there is no spool to write.
  Result<std::optional<std::filesystem::path>> begin_capture_recovery(
      const std::string& recording_id, const std::string& account_id, const std::string& application,
      const output_mode::OutputSelection& selection) override {
    return store_.begin_capture_recovery(recording_id, account_id, application, selection);
  }
  Result<void> complete_capture_writer(const std::string& session_id) override {
    return store_.complete_capture_writer(session_id);
  }
  // The recording's owner row has to exist by now, so ensure_recording_owner or a capture start
  // that created the row comes first.
  Result<void> record_target_application(const std::string& recording_id,
                                         const platform::ApplicationIdentity& application) override {
    return store_.record_target_application(recording_id, application);
  }
  Result<void> ensure_recording_owner(const std::string& recording_id, const std::string& account_id) override {
    return store_.ensure_recording_owner(recording_id, account_id);
  }
  Result<void> retarget_recording_selection(const std::string& recording_id, const std::string& account_id,
                                            const output_mode::OutputSelection& selection,
                                            std::string_view entry_kind) override {
    return store_.retarget_recording_selection(recording_id, account_id, selection, entry_kind);
  }
  // The still_current callback runs inside this call, more than once and with the write lock held.
  // It should be quick and must not write to the database over another connection, which would
  // wait on that same lock.
  Result<VoiceFinalCommit> commit_retained_voice_final_with_error(const RetainedVoiceFinal& final_result,
                                                                  const std::optional<VoiceFinalError>& error,
                                                                  const std::function<bool()>& still_current) override {
    return store_.commit_retained_voice_final_with_error(final_result, error, still_current);
  }
  Result<bool> begin_voice_finish_attempt(const std::string& account_id, const std::string& recording_id,
                                          const std::optional<std::string>& current_operation_id,
                                          const std::string& new_operation_id) override {
    // The view borrows the caller's string for the length of the call. No operation stays distinct
    // from an empty id: nullopt passes on as nullopt, "op-1" as a view of its four characters.
    std::optional<std::string_view> current;
    if (current_operation_id) current = *current_operation_id;
    return store_.begin_voice_finish_attempt(account_id, recording_id, current, new_operation_id);
  }
  Result<bool> mark_voice_finish_timeout(const std::string& account_id, const std::string& recording_id,
                                         const std::string& operation_id,
                                         const output_mode::OutputSelection& selection) override {
    return store_.mark_voice_finish_timeout(account_id, recording_id, operation_id, selection);
  }
  Result<bool> voice_delivery_claim_current(const std::string& account_id, const std::string& recording_id,
                                            const std::string& task_id) override {
    return store_.voice_delivery_claim_current(account_id, recording_id, task_id);
  }
  Result<bool> annotate_voice_delivery(const std::string& account_id, const std::string& recording_id,
                                       const std::string& task_id, std::string_view method) override {
    return store_.annotate_voice_delivery(account_id, recording_id, task_id, method);
  }
  void cleanup_finalized_voice_capture(const std::string& recording_id) override {
    store_.cleanup_finalized_voice_capture(recording_id);
  }
  Result<bool> owns_undiscarded_voice_recording(const std::string& account_id, const std::string& recording_id,
                                                const std::optional<std::string>& operation_id) override {
    // As in begin_voice_finish_attempt, an absent operation id stays absent rather than turning
    // into an empty string.
    std::optional<std::string_view> operation;
    if (operation_id) operation = *operation_id;
    return store_.owns_undiscarded_voice_recording(account_id, recording_id, operation);
  }

  Result<productivity::FrozenProductivity> productivity_snapshot(const std::string& account_id) override {
    return store_.productivity_snapshot(account_id);
  }
  // False is not a failure: for one recording, a first call that stores the toolkit gives true and
  // a repeat gives false.
  Result<bool> persist_recording_productivity(const std::string& recording_id, const std::string& account_id,
                                              const productivity::FrozenProductivity& frozen) override {
    return store_.persist_recording_productivity(recording_id, account_id, frozen);
  }
  // Bypasses the store; the callable's result, error included, is returned unchanged.
  Result<void> register_voice_task(const std::string& task_id) override {
    return register_task_(task_id);
  }
  Result<void> set_voice_duration(const std::string& task_id, std::uint64_t milliseconds) override {
    return set_duration_(task_id, milliseconds);
  }

 private:
  // A copy of the caller's store that shares its connection pool and finishing guards, so a
  // protection taken through one copy holds for the other.
  HistoryStore store_;
  RegisterVoiceTask register_task_;
  SetVoiceDuration set_duration_;
};

}  // namespace

// Each lambda keeps its own shared pointer, so neighbours lives at least as long as the returned
// object. It must not be null: it is dereferenced when a task is registered or a duration set, not
// here. If neighbours in turn held the returned object, neither would be freed.
std::shared_ptr<RecordingDurability> store_durability(HistoryStore store,
                                                      std::shared_ptr<RecordingDurability> neighbours) {
  return std::make_shared<StoreDurability>(
      std::move(store), [neighbours](const std::string& id) { return neighbours->register_voice_task(id); },
      [neighbours](const std::string& id, std::uint64_t ms) { return neighbours->set_voice_duration(id, ms); });
}

std::shared_ptr<RecordingDurability> store_durability(HistoryStore store, RegisterVoiceTask register_task,
                                                      SetVoiceDuration set_duration) {
  return std::make_shared<StoreDurability>(std::move(store), std::move(register_task), std::move(set_duration));
}

}  // namespace parlino::history
