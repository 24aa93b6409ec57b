// The translation target at the stop: voice-bar choices still queued, and the target sealed with
// the settings' target of the moment. The settings (read_output_settings, which the other readers
// of the controller share) and the recording's row are reached on the blocking pool.
#include "core/log.h"
#include "core/runtime.h"
#include "history/output_settings.h"
#include "session/controller.h"

namespace parlino::session {

namespace {

// A missing language is logged as the word "none", so a log entry still tells a recording without
// a target from one whose field was left out.
std::string language_or_none(const std::optional<std::string>& language) { return language.value_or("none"); }

// Serves the outcomes that leave the speech task alone, which is why the restart flag and the
// replay count are constants here. restart_recognition writes its own entry under the same
// operation name, with the decision "restarted" and the real sample count.
void log_decision(const ActiveSession& s, std::string_view decision, const OutputSelection& start,
                  const OutputSelection& sealed) {
  log::info(kTarget, "translation target resolved at stop",
            {{"operation", "translation_target"},
             {"task_id", s.recording_id},
             {"stage", "finish"},
             {"target_decision", decision},
             {"started_target_language", language_or_none(start.target_language)},
             {"final_target_language", language_or_none(sealed.target_language)},
             {"asr_restarted", false},
             {"replayed_samples", 0}});
}

}  // namespace

// The job captures its own copy of the history store, so nothing on the pool reaches into the
// controller. A failed connection comes back as the error of the same Result that a failed read
// would use.
rt::Task<Result<output_mode::OutputSettings>> SessionController::read_output_settings() {
  auto read = [history = history_]() -> Result<output_mode::OutputSettings> {
    auto connection = PARLINO_TRY(history.connect());
    return history::output_settings::read(connection);
  };
  co_return co_await rt::spawn_blocking(std::move(read));
}

// Drains the queue first and acts afterwards, since saving a pick suspends. Returns true when a
// Cancel was among the actions, and the recording has then been cancelled already. For example,
// the queue "pick A, Finish, Cancel, pick B" saves A, defers Finish, drops B, cancels and returns
// true.
rt::Task<bool> SessionController::absorb_queued_translation_targets() {
  bool cancelled = false;
  std::vector<std::string> picks;
  std::vector<voice_bar::VoiceBarAction> kept;
  while (auto action = voice_bar_actions_.try_recv()) {
    if (std::holds_alternative<voice_bar::action::Cancel>(*action)) {
      cancelled = true;
    } else if (auto* pick = std::get_if<voice_bar::action::SelectTarget>(&*action)) {
      // Picks made before the Cancel are still saved, because they change the settings and not
      // just this recording.
      if (!cancelled) picks.push_back(std::move(pick->language));
    } else {
      kept.push_back(std::move(*action));
    }
  }
  // Saved one at a time in queue order, so with several valid favourites the last one picked is
  // what the settings hold when apply_final_translation_target reads them.
  for (auto& language : picks) co_await select_recording_translation_target(std::move(language));
  // Other actions keep their relative order, and are deferred whether or not a Cancel was found.
  for (auto& action : kept) deferred_voice_bar_actions_.push_back(std::move(action));
  if (!cancelled) co_return false;
  cancel_user_recording(1);
  co_return true;
}

// Has work to do only for a translating recording outside practice; otherwise it succeeds without
// touching anything. The cheapest way to a new target is tried first: change the selection before
// speech starts, then ask the running task to take it, then restart recognition with a replay.
rt::Task<Result<void>> SessionController::apply_final_translation_target() {
  if (!active_ || active_->practice_target || !is_translating(active_->selection.mode)) co_return Result<void>();
  // Copied before the read suspends, so that sealing, comparing and logging all work from the
  // selection held when the stop began.
  const OutputSelection start = active_->selection;
  Result<output_mode::OutputSettings> read_back = co_await read_output_settings();
  const auto settings = PARLINO_CO_TRY(std::move(read_back));
  // The recording may have ended during the read. There is then nothing left to seal, which counts
  // as success.
  if (!active_) co_return Result<void>();
  const OutputSelection sealed = output_mode::seal_translation_selection(start, settings.target_language);
  // With no language at either end the result is "unchanged". A recording that started with a
  // language and seals without one is an error.
  if (!sealed.target_language) {
    if (!start.target_language) {
      log_decision(*active_, "unchanged", start, sealed);
      co_return Result<void>();
    }
    co_return fail("translation stop has no target language");
  }
  if (start.target_language == sealed.target_language) {
    log_decision(*active_, "unchanged", start, sealed);
    co_return Result<void>();
  }
  // The attempt record carries its own copy of the target, so both must change together or a retry
  // built from it would use the old language.
  auto adopt = [&] {
    active_->selection = sealed;
    if (recording_attempt_) recording_attempt_->selection.target_language = sealed.target_language;
  };
  // No speech task exists yet, so changing the selection is enough: commit_pending_asr passes that
  // selection to the task it starts.
  if (!active_->asr) {
    adopt();
    log_decision(*active_, "pending_start", start, sealed);
    co_return Result<void>();
  }
  if (active_->asr->select_finish_target(*sealed.target_language)) {
    adopt();
    co_return Result<void>();
  }
  // restart_recognition assigns the new selection only at its end, so after a failure the
  // recording still carries the starting one. That is logged as "kept_start", and the error still
  // goes to the caller.
  auto restarted = co_await restart_recognition(sealed);
  if (!restarted && active_) log_decision(*active_, "kept_start", start, sealed);
  co_return restarted;
}

// Recognition again from the start of the recording, in a new speech task that first receives a
// replay of everything captured so far.
rt::Task<Result<void>> SessionController::restart_recognition(OutputSelection sealed) {
  PARLINO_CO_TRY(auth_.require_signed_in());
  if (!active_) co_return fail("no recording for translation target");
  // Only the target of a running translation may move. A changed mode, a speech start still
  // pending, practice or a missing language is refused before anything has been altered.
  if (!active_->asr || active_->pending_asr_start || active_->practice_target || !is_translating(sealed.mode) ||
      sealed.mode != active_->selection.mode || !sealed.target_language)
    co_return fail("translation target cannot change now");
  // Being signed in is not enough, since another sign-in may have happened meanwhile; the revision
  // must be the one the recording began under.
  if (auth_.account_revision() != active_->account_revision) co_return fail(VoiceFailure::SignInRequired);
  // The stored row is retargeted before the old task is touched, so a failed save leaves the
  // current recognition running. With history disabled there is no row to change.
  if (!active_->history_disabled) {
    auto retarget = [durability = durability_, id = active_->recording_id, account = active_->account_id, sealed,
                     kind = std::string_view(active_->translation ? "translation_shortcut" : "voice")] {
      return durability->retarget_recording_selection(id, account, sealed, kind);
    };
    Result<void> retargeted = co_await rt::spawn_blocking(std::move(retarget));
    PARLINO_CO_TRY(std::move(retargeted).context(VoiceFailure::AudioSaveFailed));
    if (!active_) co_return fail("no recording for translation target");
  }
  // Bound only after the last suspension in this function, so the session cannot be replaced under
  // the reference by another task on this sequence.
  ActiveSession& s = *active_;
  auto start = PARLINO_CO_TRY(asr_->lease_manager().prepare_session(s.account_revision));
  // Without the tee there is nothing to replay (the prepared permit is revoked as `start` goes).
  if (!s.tee) co_return fail("legacy translation replay unavailable");
  // The lease and the tee have both been checked by now. From here no early return remains, so the
  // old task is not cancelled without a new one being started.
  auto replay = s.tee->hand_over();
  std::exchange(s.asr, nullptr)->cancel();
  // The id is read from the start before the start is moved into the request below.
  const std::string previous_task = std::exchange(s.speech_task_id, start.task_id());
  const bool dictation = !s.is_assistant();
  s.asr = asr_->start_session_with_cleanup_context(asr::SessionStartRequest{
      .start = std::move(start),
      .recording_id = s.recording_id,
      .audio_events = std::move(replay.events),
      .events = asr_events_tx_,
      .metrics = s.metrics,
      .selection = sealed,
      .purpose = dictation ? "dictation" : "assistant_voice",
      .application = s.target ? std::optional(s.target->executable_path) : std::nullopt,
      .account_revision = s.account_revision,
      .cleanup_capture = s.cleanup_capture});
  log::info(kTarget, "translation target read again at stop; ASR restarted before finish",
            {{"operation", "translation_target"},
             {"task_id", s.recording_id},
             {"previous_task_id", previous_task},
             {"new_task_id", s.speech_task_id},
             {"stage", "finish"},
             {"target_decision", "restarted"},
             {"started_target_language", language_or_none(s.selection.target_language)},
             {"final_target_language", language_or_none(sealed.target_language)},
             {"asr_restarted", true},
             {"replayed_samples", static_cast<std::uint64_t>(replay.samples)}});
  // Start time, status and connection notice described the cancelled task and would be misleading
  // for the new one.
  s.asr_started_at = rt::Clock::now();
  s.speech_status = kSpeechNothingReported;
  s.connection_notice.reset();
  voice_bar_->clear_connection_status();
  // Assigned after the log entry above, which reads the old language from this same field.
  s.selection = sealed;
  if (sealed.target_language) s.metrics.label("target_language", *sealed.target_language);
  if (recording_attempt_) recording_attempt_->selection.target_language = sealed.target_language;
  co_return Result<void>();
}

}  // namespace parlino::session
