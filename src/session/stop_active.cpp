// The stop of the active recording: what the controller settles before a recording ends (a
// cancel-undo card, queued translation targets, the pending press and speech start, the final
// translation target), then the recording taken out and its capture stopped or sealed, and handed
// to the finishing.
#include <algorithm>

#include "core/log.h"
#include "session/controller.h"

namespace parlino::session {

namespace {

using diagnostics::Milestone;

bool is_shortcut_reason(std::string_view reason) {
  return reason == "shortcut_down" || reason == "assistant_shortcut" || reason == "resolved_shortcut_down";
}

}  // namespace

// An empty result means there is nothing to finish, because the stop was ignored, absorbed or
// turned into a cancel.
rt::Task<void> SessionController::finish_active(std::string reason, bool force_clipboard) {
  auto stopped = co_await stop_active(std::move(reason), force_clipboard);
  if (stopped) co_await voice_finishing_->finish(*this, std::move(*stopped));
}

// Settles pending state, then moves the recording out of active_ and ends its capture. Must be
// called on the controller's sequence. Returns nullopt when no recording is to be handed on.
rt::Task<std::optional<StoppedRecording>> SessionController::stop_active(std::string reason, bool force_clipboard) {
  PARLINO_DCHECK_SEQUENCE(sequence_);
  // While the card is open, a shortcut commits the cancellation and any other reason is ignored;
  // neither finishes the recording. The exception is "undo_cancel", which goes on to a normal
  // stop.
  if (cancel_undo_open_ && reason != "undo_cancel") {
    if (is_shortcut_reason(reason)) {
      log::info(kTarget, "recording shortcut pressed while cancel undo card was open",
                {{"operation", "finish_active"}, {"reason", reason}, {"outcome", "cancel_undo_committed"}});
      if (auto notice = close_cancel_undo()) (void)voice_bar_->dismiss_notice_for_request(*notice, 0);
      cancel_active_session("undo_expired");
    } else {
      log::info(kTarget, "finish ignored while cancel undo card is open",
                {{"operation", "finish_active"}, {"reason", reason}, {"outcome", "skipped_cancel_undo_open"}});
    }
    co_return std::nullopt;
  }

  // Runs before active_ is looked at, and a true result ends this stop with the recording left
  // where it is.
  if (co_await absorb_queued_translation_targets()) co_return std::nullopt;

  if (active_) {
    auto& s = *active_;
    if (s.capture_state == CaptureState::Live) {
      // The exchange consumes the press so it cannot be handled twice, and max keeps the finalized
      // id from going back: with 7 stored, a press of family 5 leaves 7.
      if (auto press = std::exchange(pending_press_, std::nullopt))
        last_finalized_press_ = std::max(last_finalized_press_, press->family_id);
    }
    const bool storage_failed = s.capture.storage_failed();
    const bool capture_failed = s.capture.stream_failed();
    // A capture that broke before speech recognition started gets its failure recorded here.
    // Storage is tested first, so it wins when both have failed.
    if (s.pending_asr_start) {
      if (storage_failed)
        s.stop_failure = StopFailure{VoiceFailure::AudioSaveFailed, kPhaseStreaming};
      else if (capture_failed)
        s.stop_failure = StopFailure{VoiceFailure::MicrophoneUnavailable, kPhaseStreaming};
    }
    // A pending recording is committed just when nothing has failed so far.
    if (!s.stop_failure && !storage_failed && !capture_failed) co_await commit_pending_recording();
  }

  // A failure here does not block the stop; the recording goes on with the language it already
  // had.
  if (auto sealed = co_await apply_final_translation_target(); !sealed)
    log::warn(kTarget, "translation target at stop kept the language from recording start",
              {{"error", sealed.error().message()}});

  // Checked again because the awaits above can suspend, and the active recording may be gone by
  // the time they resume.
  if (!active_) co_return std::nullopt;
  // A recording still in the buffered state is cancelled instead of being handed to the finishing.
  if (active_->capture_state == CaptureState::Buffered) {
    cancel_active_session("pre_capture_unfinished");
    co_return std::nullopt;
  }

  StoppedRecording stopped{std::move(*active_), nullptr, {}, force_clipboard};
  // Moving from an optional's value leaves the optional engaged, so without this reset active_
  // would still appear to hold a recording. From here on, s refers to the session inside stopped.
  active_.reset();
  auto& s = stopped.session;

  keyboard_->set_assistant_latch(std::nullopt);
  if (s.shortcut_press) keyboard_->commit_recording_shortcut(s.shortcut_press->press_id);
  if (!audio_) fatal("active audio session requires an engine");

  if (s.practice_target) {
    const auto& id = s.recording_id;
    s.metrics.label("stop_reason", reason);
    log::info(kTarget, "practice recording stop requested",
              {{"operation", "recording_stop"},
               {"task_id", id},
               {"recording_id", id},
               {"reason", reason},
               {"outcome", "started"}});
    onboarding_->set_busy(true);
    onboarding_->publish(*s.practice_target, id, "processing", std::nullopt, std::nullopt);
    voice_bar_->show_processing_view(kViewProcessing, std::nullopt);
    s.metrics.mark(Milestone::Stop, rt::Clock::now());
    stopped.samples = std::make_shared<const Samples>(
        audio_->stop_session_with_feedback(std::move(s.capture), [this] { keyboard_->recording_stop_feedback(); }));
    keyboard_->end_recording_capture();
    // Taken after the capture has stopped, so the mark covers the time the engine needed to stop.
    stopped.sealed_at = rt::Clock::now();
    s.metrics.mark(Milestone::CaptureStopped, stopped.sealed_at);
    co_return stopped;
  }

  log::info(kTarget, "recording stop requested",
            {{"operation", "recording_stop"},
             {"task_id", s.recording_id},
             {"reason", reason},
             {"force_clipboard", force_clipboard},
             {"final_target_language", s.selection.target_language.value_or("none")}});
  s.metrics.label("stop_reason", reason);
  s.metrics.mark(Milestone::Stop, rt::Clock::now());
  auto stop_timer = s.metrics.time("microphone_stop_ms");
  auto sealed =
      audio_->seal_session_with_feedback(std::move(s.capture), [this] { keyboard_->recording_stop_feedback(); });
  // Deadlines run on the runtime's clock, so the seal instant is taken there.
  stopped.sealed_at = rt::Clock::now();
  // A missing buffer becomes an empty one, because finish dereferences the pointer to measure the
  // audio. With no phased preset, that empty buffer is then reported as NoAudio.
  stopped.samples = sealed.pcm ? sealed.pcm : std::make_shared<const Samples>();
  // Gives the recogniser's feedback the same instant that the finish deadline is later counted
  // from. Assistant recordings are left out.
  if (s.asr && !s.is_assistant()) s.asr->feedback().seal_at(stopped.sealed_at);
  keyboard_->end_recording_capture();
  stop_timer.stop();
  co_return stopped;
}

}  // namespace parlino::session
