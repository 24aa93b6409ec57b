// Tap, hold and pending recordings: a warm-up becomes a hands-free recording on the release of
// its keys, and its held speech start runs then with everything captured since the press.
#include <filesystem>

#include "audio/capture_log.h"
#include "core/log.h"
#include "keyboard/state.h"
#include "session/controller.h"
#include "core/time.h"

namespace parlino::session {

using hotkey::ShortcutKind;

namespace {

bool family_matches(ShortcutKind family, const ActiveSession& s) {
  switch (family) {
    case ShortcutKind::Voice: return !s.is_assistant() && !s.translation;
    case ShortcutKind::Translation: return !s.is_assistant() && s.translation;
    case ShortcutKind::Assistant: return s.is_assistant();
    case ShortcutKind::Transforms: return false;
  }
  return false;
}

}  // namespace

bool SessionController::press_released(const ShortcutPress& press) {
  auto release = keyboard_->native_recording_release(press.family_id, to_keyboard(press.pressed_at));
  return release && release->press_id == press.press_id && release->kind == press.family;
}

rt::Task<void> SessionController::commit_pending_recording() {
  PARLINO_DCHECK_SEQUENCE(sequence_);
  if (!pending_press_) co_return;
  const auto report = *pending_press_;
  const bool stale = report.family_id <= last_finalized_press_ ||
                     keyboard_->onboarding_event_stale(to_keyboard(report.pressed_at));
  if (stale) {
    give_up_candidate();
    if (active_ && active_->capture_state == CaptureState::Buffered) cancel_active_session("shortcut_resolution_stale");
    co_return;
  }
  auto decision = keyboard_->finalize_shortcut_press(report.press_id, report.family_id);
  if (!decision) {
    give_up_candidate();
    if (active_ && active_->pending_asr_start) cancel_active_session("shortcut_owner_changed");
    co_return;
  }
  co_await handle_resolved_shortcut(report_of(*decision), "keyboard_snapshot");
}

Result<void> SessionController::confirm_tap_recording(std::string_view reason) {
  if (!active_ || active_->hands_free) return {};
  if (active_->shortcut_press && !press_released(*active_->shortcut_press)) return {};
  const bool pending = active_->pending_asr_start.has_value();
  log::info(kTarget, "short tap confirmed; starting hands-free recording",
            {{"operation", "hotkey"},
             {"hotkey_event", "tap_confirmed"},
             {"session_id", active_->recording_id},
             {"reason", reason},
             {"pending_asr", pending},
             {"elapsed_ms", whole_ms(rt::Clock::now() - active_->started_at)}});
  active_->hands_free = true;
  const std::string hotkey_display = active_->hotkey_display;
  voice_bar_->show_recording_view(active_->capture.meter(), true);
  if (pending) PARLINO_TRY(commit_pending_asr());
  if (active_)
    log::info(kTarget, "ASR session started after tap confirm",
              {{"operation", "hotkey"},
               {"hotkey_event", "asr_start"},
               {"session_id", active_->recording_id},
               {"reason", reason}});
  show_hands_free_hint(hotkey_display);
  sync_shortcut_context();
  return {};
}

Result<void> SessionController::commit_pending_asr() {
  auto& s = *active_;
  PARLINO_TRY(auth_.require_signed_in());
  if (s.account_revision != auth_.account_revision()) return fail(VoiceFailure::SignInRequired);
  if (s.capture.storage_failed()) return fail(VoiceFailure::AudioSaveFailed);
  if (s.capture.stream_failed()) return fail(VoiceFailure::MicrophoneUnavailable);
  if (s.stop_failure) return fail(s.stop_failure->kind);
  if (s.practice_target && !onboarding_->is_target_current(*s.practice_target)) {
    cancel_active_session("onboarding_left");
    return {};
  }
  if (is_translating(s.selection.mode) && !s.selection.target_language)
    return fail(locale::LocalizedMessage(std::string(kChooseTranslationLanguageFirst)));
  RecordingAttempt attempt{s.destination, s.recording_id,       s.account_id, s.practice_target,
                           s.selection,   s.account_revision, s.translation};
  const std::string_view kind = s.is_assistant() ? "assistant" : (s.translation ? "translation_shortcut" : "voice");
  if (auto saved = durability_->save_recording_selection(s.recording_id, s.account_id, s.selection, kind); !saved)
    return fail(Error::with_cause(VoiceFailure::AudioSaveFailed, std::move(saved.error())));
  if (!s.is_assistant() && s.frozen_productivity)
    if (auto stored = durability_->persist_recording_productivity(s.recording_id, s.account_id, *s.frozen_productivity);
        !stored)
      return fail(Error::with_cause(VoiceFailure::AudioSaveFailed, std::move(stored.error())));
  s.capture_state = CaptureState::Live;
  recording_attempt_ = std::move(attempt);
  if (!s.is_assistant())
    if (auto registered = durability_->register_voice_task(s.recording_id); !registered)
      audio::log_local_failure(s.recording_id, "voice_local_storage", "statistics_register", registered.error());
  if (!s.history_disabled) {
    const std::string application = s.target ? s.target->executable_path : "unknown";
    auto spool = durability_->begin_capture_recovery(s.recording_id, s.account_id, application, s.selection);
    if (!spool) return fail(Error::with_cause(VoiceFailure::AudioSaveFailed, std::move(spool.error())));
    if (*spool) {
      auto durability = durability_;
      auto id = s.recording_id;
      auto preserved = s.capture.preserve_to(**spool, [durability, id] {
        if (auto done = durability->complete_capture_writer(id); !done)
          audio::log_local_failure(id, "voice_local_storage", "capture_reconcile", done.error());
      });
      if (!preserved) return fail(Error::with_cause(VoiceFailure::AudioSaveFailed, std::move(preserved.error())));
    }
  }
  if (!s.is_assistant() && !s.practice_target) {
    keyboard_->signal_voice_session();
    pending_transcript_.reset();
    pending_transcript_session_.reset();
  }
  if (s.account_revision != auth_.account_revision()) return fail(VoiceFailure::SignInRequired);
  PendingAsrStart held = std::move(*s.pending_asr_start);
  s.pending_asr_start.reset();
  const std::string purpose = s.is_assistant() ? "assistant_voice" : "dictation";
  // Only a dictation that cleans its text up reads the target's surrounding text.
  const bool cleans = s.selection.mode == output_mode::OutputMode::SmartCleanup ||
                      s.selection.mode == output_mode::OutputMode::CleanupTranslate;
  if (s.cleanup_capture && (s.is_assistant() || s.practice_target || !cleans)) {
    s.cleanup_capture->cancel();
    s.cleanup_capture.reset();
  } else if (s.cleanup_capture && s.target) {
    s.cleanup_capture->start(*s.target, s.recording_id);
  }
  s.asr = asr_->start_session_with_cleanup_context(asr::SessionStartRequest{
      .start = std::move(held.start),
      .recording_id = s.recording_id,
      .audio_events = std::move(held.events),
      .events = asr_events_tx_,
      .metrics = s.metrics,
      .selection = s.selection,
      .purpose = purpose,
      .application = s.target ? std::optional(s.target->executable_path) : std::nullopt,
      .account_revision = s.account_revision,
      .cleanup_capture = s.cleanup_capture});
  s.asr_started_at = rt::Clock::now();
  s.speech_status = kSpeechNothingReported;
  log::info(kTarget, "buffered recording started its single ASR task",
            {{"operation", "hotkey"},
             {"hotkey_event", "asr_start"},
             {"task_id", s.recording_id},
             {"output_mode", output_mode::output_mode_name(s.selection.mode)}});
  return {};
}

void SessionController::confirm_tap_if_shortcut_already_released(const std::optional<ShortcutPress>& press) {
  if (!press || !press_released(*press)) return;
  if (pending_press_ && pending_press_->family_id == press->family_id) {
    auto decision = keyboard_->latest_family_decision(press->family_id);
    const bool settled = !keyboard_->family_keys_held(press->hotkey) && decision && !decision->queued &&
                         decision->press_id == press->press_id && decision->kind == press->family && active_ &&
                         family_matches(press->family, *active_);
    if (!settled) {
      log::info(kTarget, "warm-up released before its chord resolved; mode decided first",
                {{"operation", "hotkey"}, {"hotkey_event", "tap_deferred_until_resolved"}, {"family_id", press->family_id}});
      return;
    }
    give_up_candidate();
    const std::uint8_t waveform = active_->is_assistant() ? 2 : (is_translating(active_->selection.mode) ? 1 : 0);
    voice_bar_->set_waveform_function(waveform);
    voice_bar_->set_translation_strip(waveform == 1 && !active_->practice_target);
    log::info(kTarget, "prefix released; its mode is final without waiting for the queued resolve",
              {{"operation", "hotkey"},
               {"hotkey_event", "prefix_settled_by_release"},
               {"family_id", press->family_id},
               {"elapsed_ms", whole_ms(rt::Clock::now() - press->pressed_at)}});
  }
  if (active_ && !active_->hands_free) {
    if (auto confirmed = confirm_tap_recording("shortcut_already_up"); !confirmed) {
      log::warn(kTarget, "failed to confirm tap after startup", {{"error", confirmed.error().message()}});
      cancel_active_session("tap_confirm_failed");
      report_start_failure(confirmed.error());
    }
  }
}

bool SessionController::confirm_released_warm_up_on_conflict(Instant at) {
  if (!active_ || !active_->shortcut_press) return false;
  const ShortcutPress press = *active_->shortcut_press;
  const bool keys_up = !keyboard_->keys_down(press.hotkey);
  if (active_->practice_target || active_->hands_free || !active_->pending_asr_start || !pending_press_ ||
      pending_press_->family_id != press.family_id || !keys_up)
    return false;
  log::info(kTarget, "warm-up keys already up when the chord conflict arrived; confirmed as its own tap",
            {{"operation", "hotkey"},
             {"hotkey_event", "conflict_after_release_confirmed"},
             {"family_id", press.family_id},
             {"elapsed_ms", whole_ms(at - press.pressed_at)}});
  give_up_candidate();
  if (auto confirmed = confirm_tap_recording("conflict_after_release"); !confirmed) {
    cancel_active_session("prefix_commit_failed");
    report_start_failure(confirmed.error());
  }
  sync_shortcut_context();
  return true;
}

void SessionController::show_startup_hands_free_after_release(const std::optional<ShortcutPress>& press,
                                                              const std::string& hotkey_display, bool& released,
                                                              bool& startup_shown, bool& meter_shown,
                                                              std::shared_ptr<audio::AudioMeter> meter) {
  if (!released) {
    if (!press || !press_released(*press)) return;
    released = true;
  }
  if (!press || !press_released(*press)) return;
  if (keyboard_->family_keys_held(press->hotkey)) return;
  bool decided = !pending_press_ || pending_press_->family_id != press->family_id;
  if (!decided) {
    auto decision = keyboard_->latest_family_decision(press->family_id);
    decided = decision && !decision->queued && decision->press_id == press->press_id && decision->kind == press->family;
  }
  if (decided) show_startup_recording(press->pressed_at, hotkey_display, startup_shown, meter_shown, std::move(meter));
}

Result<void> SessionController::update_pending_destination(RecordingDestination destination,
                                                           std::optional<OutputSelection> selection, bool translation,
                                                           const ShortcutPress& press) {
  if (!active_) return fail("no recording for extended shortcut");
  if (!active_->pending_asr_start) return fail("recording selection already frozen");
  PARLINO_TRY(auth_.require_signed_in());
  if (active_->account_revision != auth_.account_revision()) return fail(VoiceFailure::SignInRequired);
  auto& s = *active_;
  const bool assistant = std::holds_alternative<AssistantRun>(destination);
  const std::string_view entry_kind = assistant ? "assistant" : (translation ? "translation_shortcut" : "voice");
  s.metrics.label("entry_kind", std::string(entry_kind));
  log::info(kTarget, "recording mode chosen before ASR start",
            {{"operation", "hotkey"},
             {"hotkey_event", "mode_switch"},
             {"task_id", s.recording_id},
             {"entry_kind", entry_kind},
             {"asr_restarted", false},
             {"elapsed_ms", whole_ms(rt::Clock::now() - s.started_at)}});
  OutputSelection next = selection ? *selection : s.selection;
  if (!assistant && s.frozen_productivity) apply_productivity_selection(next, s.frozen_productivity->cleanup_profile);
  if (auto* old_run = std::get_if<AssistantRun>(&s.destination)) {
    auto* new_run = std::get_if<AssistantRun>(&destination);
    if (!new_run || new_run->run_id != old_run->run_id) assistant_->cancel_pending_voice(old_run->run_id);
  }
  s.destination = destination;
  s.selection = next;
  s.translation = translation;
  s.shortcut_press = press;
  s.hotkey_display = press.hotkey.display();
  s.hands_free = false;
  s.metrics.label("purpose", assistant ? "assistant_voice" : "dictation");
  s.metrics.label("input_mode", assistant ? "assistant_draft" : "clipboard");
  s.metrics.label("cleanup_mode", std::string(output_mode::output_mode_name(next.mode)));
  s.metrics.label("target_language", next.target_language.value_or(""));
  if (recording_attempt_) {
    recording_attempt_->destination = destination;
    recording_attempt_->selection = next;
    recording_attempt_->translation = translation;
  }
  const std::uint8_t waveform = assistant ? 2 : (is_translating(next.mode) ? 1 : 0);
  voice_bar_->set_waveform_function(waveform);
  voice_bar_->set_translation_strip(waveform == 1 && !s.practice_target);
  sync_shortcut_context();
  return {};
}

}  // namespace parlino::session
