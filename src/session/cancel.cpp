// Ending a recording without a result, and the 60 s undo window of a user's cancel. The audio a
// cancel leaves, and the row of a finish cancelled while it waits, go to the blocking pool.
#include <filesystem>

#include "audio/capture_log.h"
#include "context/cleanup_epoch.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "keyboard/state.h"
#include "session/controller.h"
#include "session/voice_finish.h"

namespace parlino::session {

namespace {

// The application name stored with a recording.
std::string application_name(const ActiveSession& session) {
  if (session.is_assistant()) {
    if (!session.target) return "Parlino Assistant";
    auto stem = std::filesystem::path(session.target->executable_path).stem().string();
    return stem.empty() || !utf8::is_valid(stem) ? session.target->executable_path : stem;
  }
  return session.target ? session.target->executable_path : "unknown";
}

// Closes a recording's history row as cancelled, with no text; a failure is logged under `step`.
void finalize_cancelled_row(history::RecordingDurability& durability, const std::string& recording_id,
                            const std::string& application, std::string_view step) {
  const history::SessionOutcome outcome{
      .raw_text = "", .clean_text = "", .target_application = application, .delivery_method = "", .status = "cancelled"};
  if (auto finalized = durability.finalize_session(recording_id, outcome); !finalized)
    audio::log_local_failure(recording_id, "voice_local_storage", step, finalized.error());
}

// What a cancelled recording leaves of its audio, on the blocking pool (the skips are labelled
// before): an assistant's spool goes; a dictation's duration is counted and its audio saved unless
// history is off. Audio that could not be saved is kept and its row closed as cancelled.
struct SaveCancelledAudio {
  std::shared_ptr<history::RecordingDurability> durability;
  diagnostics::SharedSessionMetrics metrics;
  std::shared_ptr<UnsavedAudio> unsaved;
  std::string recording_id, application;
  audio::Samples samples;
  std::uint64_t audio_ms = 0;
  bool assistant = false, history_disabled = false;

  void operator()() {
    const auto& id = recording_id;
    if (assistant) {
      (void)durability->discard_capture_recovery(id);
      return;
    }
    if (auto stored = durability->set_voice_duration(id, audio_ms); !stored)
      audio::log_local_failure(id, "voice_local_storage", "statistics_duration", stored.error());
    if (history_disabled) return;
    Result<bool> saved = [&] {
      auto timer = metrics.time("audio_save_attempt_ms");
      return durability->save_audio_session_for_owner(id, application, samples);
    }();
    if (!saved) {
      metrics.label("audio_save_status", "failed");
      audio::log_local_failure(id, "voice_local_storage", "audio_save_cancelled", saved.error());
      unsaved->keep(std::move(samples));
      finalize_cancelled_row(*durability, id, application, "history_cancelled");
      return;
    }
    metrics.label("audio_save_status", *saved ? "saved" : "empty");
    if (*saved) metrics.mark(diagnostics::Milestone::AudioSaved, rt::Clock::now());
  }
};

}  // namespace

void SessionController::cancel_active_session(std::string_view reason) {
  PARLINO_DCHECK_SEQUENCE(sequence_);
  cancel_undo_open_ = false;
  cancel_undo_notice_.reset();
  cancel_undo_session_.reset();
  context::cleanup::advance_cleanup_epoch();
  if (pending_press_) {
    last_finalized_press_ = std::max(last_finalized_press_, pending_press_->family_id);
    pending_press_.reset();
  }
  keyboard_->set_assistant_latch(std::nullopt);
  clear_recording_attempt();

  if (!active_) {
    voice_bar_->hide();
    return;
  }
  ActiveSession session = std::move(*active_);
  active_.reset();
  if (session.cleanup_capture) session.cleanup_capture->cancel();
  const std::string& id = session.recording_id;
  voice_bar_->invalidate_session_notices(id);
  auto label = [&] {
    session.metrics.label("outcome", "cancelled");
    session.metrics.label("cancel_reason", std::string(reason));
  };
  label();
  session.metrics.label("stop_reason", std::string(reason));
  log::info(kTarget, "recording cancellation requested",
            {{"operation", "recording_stop"},
             {"task_id", id},
             {"recording_id", id},
             {"reason", reason},
             {"outcome", "cancelled"}});

  auto feedback = [this] { keyboard_->recording_stop_feedback(); };
  if (session.capture_state == CaptureState::Buffered) {
    if (audio_)
      (void)audio_->stop_session_and_release_device(std::move(session.capture), feedback);
    keyboard_->end_recording_capture();
    voice_bar_->hide();
    if (session.practice_target) onboarding_->publish(*session.practice_target, std::nullopt, "cancelled", std::nullopt, std::nullopt);
    return;
  }

  if (session.shortcut_press) keyboard_->commit_recording_shortcut(session.shortcut_press->press_id);
  session.metrics.mark(diagnostics::Milestone::Stop, rt::Clock::now());
  audio::Samples samples;
  {
    auto timer = session.metrics.time("microphone_stop_ms");
    if (audio_) samples = audio_->stop_session_and_release_device(std::move(session.capture), feedback);
  }
  keyboard_->end_recording_capture();
  label();
  if (session.asr) session.asr->cancel();

  if (auto* run = std::get_if<AssistantRun>(&session.destination)) {
    if (session.asr)
      assistant_->finish_voice(run->run_id, true, std::nullopt);
    else
      assistant_->cancel_pending_voice(run->run_id);
  }
  if (session.practice_target) onboarding_->publish(*session.practice_target, std::nullopt, "cancelled", std::nullopt, std::nullopt);
  if (reason == "microphone_disconnected")
    voice_bar_->show_notice_card_replacing(voice_bar::kNoticeMicrophone, "microphone_disconnected");
  else
    voice_bar_->hide();
  log::info(kTarget, "voice recording cancelled", {{"session_id", id}, {"reason", reason}});

  const std::string application = application_name(session);
  session.metrics.mark(diagnostics::Milestone::CaptureStopped, rt::Clock::now());
  const std::uint64_t audio_ms = samples.size() / 16;
  session.metrics.count("audio_duration_ms", audio_ms);

  if (session.is_assistant())
    session.metrics.label("audio_save_status", "skipped_assistant");
  else if (session.history_disabled)
    session.metrics.label("audio_save_status", "skipped");
  // The report goes once the audio's fate is recorded.
  auto save = [](SaveCancelledAudio job, std::optional<diagnostics::SessionReportGuard>) -> rt::Task<void> {
    co_await rt::spawn_blocking(std::move(job));
  };
  (void)rt::spawn(save(SaveCancelledAudio{.durability = durability_,
                                          .metrics = session.metrics,
                                          .unsaved = unsaved_audio_,
                                          .recording_id = id,
                                          .application = application,
                                          .samples = std::move(samples),
                                          .audio_ms = audio_ms,
                                          .assistant = session.is_assistant(),
                                          .history_disabled = session.history_disabled},
                       std::move(session.report_guard)));
}

void SessionController::cancel_user_recording(std::uint8_t source) {
  static constexpr std::string_view kSources[] = {"escape", "capsule_close", "assistant_panel"};
  log::info(kTarget, "user requested recording cancellation",
            {{"operation", "recording_cancel"},
             {"cancel_source", source < 3 ? kSources[source] : std::string_view("escape")},
             {"outcome", "requested"}});
  if (voice_finishing_->running()) {
    voice_finishing_->end_cancelled_voice_finish(*this);
    return;
  }
  if (cancel_undo_open_) {
    if (cancel_undo_notice_)
      (void)dismiss_cancel_undo_notice(*cancel_undo_notice_);
    else
      (void)reconcile_cancel_undo();
    return;
  }
  if (active_ && active_->capture_state == CaptureState::Live && !active_->practice_target && !active_->is_assistant() &&
      audio_) {
    audio_->release_for_undo();
    const auto notice = voice_bar_->show_notice_card_replacing(voice_bar::kNoticeRecordingCancelled, "recording_cancelled");
    active_->capture.release_mute();
    keyboard_->recording_stop_feedback();
    cancel_undo_open_ = true;
    cancel_undo_notice_ = notice;
    cancel_undo_opened_at_ = rt::Clock::now();
    cancel_undo_session_ = active_->recording_id;
    log::info(kTarget,
              "recording cancelled; the microphone is released, retained audio is kept, and the shortcut mode lock is "
              "released",
              {{"operation", "cancel_undo"}, {"outcome", "opened"}, {"notice_id", notice}});
    sync_shortcut_context();
    return;
  }
  cancel_active_session("user_cancel");
}

void SessionController::expire_cancel_undo() {
  if (!cancel_undo_open_) return;
  cancel_undo_open_ = false;
  auto notice = std::exchange(cancel_undo_notice_, std::nullopt);
  cancel_undo_opened_at_.reset();
  log::warn(kTarget, "cancel undo card outlived its maximum lifetime",
            {{"operation", "cancel_undo"},
             {"outcome", "expired"},
             {"notice_id", notice.value_or(0)},
             {"max_lifetime_seconds", 60}});
  if (notice) (void)voice_bar_->dismiss_notice_for_request(*notice, 0);
  cancel_active_session("undo_expired");
  sync_shortcut_context();
}

std::optional<std::uint64_t> SessionController::close_cancel_undo() {
  cancel_undo_open_ = false;
  cancel_undo_opened_at_.reset();
  return std::exchange(cancel_undo_notice_, std::nullopt);
}

void SessionController::supersede_cancel_undo() {
  if (!cancel_undo_open_) return;
  cancel_undo_open_ = false;
  auto notice = std::exchange(cancel_undo_notice_, std::nullopt);
  cancel_undo_opened_at_.reset();
  log::info(kTarget, "recording shortcut pressed while the cancel undo card was open",
            {{"operation", "cancel_undo"}, {"outcome", "superseded_by_new_recording"}, {"notice_id", notice.value_or(0)}});
  if (notice) (void)voice_bar_->dismiss_notice_for_request(*notice, 0);
  cancel_active_session("undo_superseded");
  sync_shortcut_context();
}

bool SessionController::reconcile_cancel_undo() {
  if (!cancel_undo_open_) return false;
  if (cancel_undo_notice_ && voice_bar_->has_notice(*cancel_undo_notice_)) return false;
  log::warn(kTarget, "cancel undo card was removed without undo or dismiss; completing the cancel",
            {{"operation", "cancel_undo"}, {"outcome", "card_gone"}, {"notice_id", cancel_undo_notice_.value_or(0)}});
  cancel_undo_open_ = false;
  cancel_undo_notice_.reset();
  cancel_undo_opened_at_.reset();
  cancel_active_session("undo_expired");
  sync_shortcut_context();
  return true;
}

bool SessionController::dismiss_cancel_undo_notice(std::uint64_t notice_id) {
  if (!cancel_undo_open_ || cancel_undo_notice_ != notice_id || !voice_bar_->is_current_notice(notice_id)) return false;
  const bool owns_active = active_ && cancel_undo_session_ == active_->recording_id;
  if (voice_bar_->dismiss_notice_for_request(notice_id, 0) != voice_bar::kNoticeRecordingCancelled) return false;
  cancel_undo_open_ = false;
  cancel_undo_notice_.reset();
  cancel_undo_opened_at_.reset();
  cancel_undo_session_.reset();
  if (owns_active) {
    log::info(kTarget, "cancel undo dismissed; retained audio was discarded",
              {{"operation", "cancel_undo"}, {"outcome", "dismissed"}, {"notice_id", notice_id}});
    cancel_active_session("undo_expired");
  } else {
    log::info(kTarget, "cancel undo notice no longer owns the active session",
              {{"operation", "cancel_undo"}, {"outcome", "stale_notice_dismissed"}, {"notice_id", notice_id}});
  }
  sync_shortcut_context();
  return true;
}

rt::Task<bool> SessionController::finish_cancelled_recording(const std::string& recording_id,
                                                             const RecordingDestination& destination,
                                                             const std::string& app_name,
                                                             const diagnostics::SharedSessionMetrics& metrics) {
  drain_finishing_input();
  if (!voice_finishing_->record().cancel_requested) co_return false;
  metrics.label("outcome", "cancelled");
  metrics.label("cancel_reason", "voice_bar_cancel");
  const auto* run = std::get_if<AssistantRun>(&destination);
  auto close = [durability = durability_, id = recording_id, application = app_name, assistant = run != nullptr] {
    if (assistant)
      (void)durability->discard_capture_recovery(id);
    else
      finalize_cancelled_row(*durability, id, application, "history_finalize");
  };
  co_await rt::spawn_blocking(std::move(close));
  if (run) (void)assistant_->finish_voice(run->run_id, true, std::nullopt);
  voice_bar_->hide();
  co_return true;
}

}  // namespace parlino::session
