// Tap, hold and pending recordings: a warm-up becomes a hands-free recording on the release of
// its keys, and its held speech start runs then with everything captured since the press. Its rows
// and spool are written then, on the blocking pool.
#include <filesystem>

#include "audio/capture_log.h"
#include "core/log.h"
#include "core/runtime.h"
#include "keyboard/state.h"
#include "session/controller.h"
#include "core/time.h"
#include "keyboard/key_names.h"

namespace parlino::session {

using platform::hotkey::ShortcutKind;

namespace {

// Tells whether a recording's present mode is the one a shortcut family asks for. An assistant
// recording matches Assistant whatever its translation flag says, and Transforms matches no
// recording. The last return covers values outside the enumerators.
bool family_matches(ShortcutKind family, const ActiveSession& s) {
  switch (family) {
    case ShortcutKind::Voice: return !s.is_assistant() && !s.translation;
    case ShortcutKind::Translation: return !s.is_assistant() && s.translation;
    case ShortcutKind::Assistant: return s.is_assistant();
    case ShortcutKind::Transforms: return false;
  }
  return false;
}

// The rows of a buffered recording at its confirmation, in the start's order: the selection and the
// frozen toolkit, the statistics task, then the recovery spool the running capture starts writing
// to. The capture goes with the job and comes back in its result.
struct BufferedRows {
  // Handed back on the failure paths too, so the session gets its capture back even when a row
  // could not be written.
  audio::AudioSession capture;
  // The selection or toolkit row; the recording does not go live.
  std::optional<Error> rows_failed;
  // Empty for an assistant recording, and when an earlier row failed before registration was
  // reached.
  std::optional<Result<void>> registered;
  CaptureSpool spool;
};

// Owns copies of what the pool job reads, so the job does not depend on the session staying alive.
// The kind is a view and must refer to text that outlives the job; its caller passes string
// literals.
struct ConfirmBufferedRows {
  std::shared_ptr<history::RecordingDurability> durability;
  std::string recording_id, account_id, application;
  std::optional<context::TargetContext> target;
  OutputSelection selection;
  std::string_view kind;
  std::optional<productivity::FrozenProductivity> frozen;
  bool assistant = false, history_disabled = false;
  audio::AudioSession capture;

  // Moves the capture out of the job, so it can run once. A failed selection or toolkit row stops
  // it before the statistics task and the spool exist.
  BufferedRows operator()() {
    BufferedRows out{
        .capture = std::move(capture), .rows_failed = std::nullopt, .registered = std::nullopt, .spool = {}};
    if (auto saved = durability->save_recording_selection(recording_id, account_id, selection, kind); !saved) {
      out.rows_failed = std::move(saved.error());
      return out;
    }
    if (frozen)
      if (auto stored = durability->persist_recording_productivity(recording_id, account_id, *frozen); !stored) {
        out.rows_failed = std::move(stored.error());
        return out;
      }
    // The outcome is kept without being tested: a failed registration does not stop the spool from
    // starting.
    if (!assistant) out.registered = durability->register_voice_task(recording_id);
    if (!history_disabled)
      out.spool =
          start_capture_spool(durability, out.capture, recording_id, account_id, application, target, selection);
    return out;
  }
};

}  // namespace

// A release found for the family is not enough. If press 8 is asked about and the stored release
// belongs to press 7, or to another kind of shortcut, the answer is false.
bool SessionController::press_released(const ShortcutPress& press) {
  auto release = keyboard_->native_recording_release(press.family_id, to_keyboard(press.pressed_at));
  return release && release->press_id == press.press_id && release->kind == press.family;
}

// Settles which shortcut the pending press turned out to be and passes the decision on. The report
// is copied first, because the calls below may change pending_press_.
rt::Task<void> SessionController::commit_pending_recording() {
  PARLINO_DCHECK_SEQUENCE(sequence_);
  if (!pending_press_) co_return;
  const auto report = *pending_press_;
  // Family ids are compared as a running order: with 5 last finalized, a report for 4 or 5 is
  // stale and one for 6 is still open.
  const bool stale = report.family_id <= last_finalized_press_ ||
                     keyboard_->onboarding_event_stale(to_keyboard(report.pressed_at));
  if (stale) {
    give_up_candidate();
    // Only a recording still in its buffered state is dropped with the stale press; one that is
    // already live goes on.
    if (active_ && active_->capture_state == CaptureState::Buffered) cancel_active_session("shortcut_resolution_stale");
    co_return;
  }
  // Without a decision the press no longer has an owner, so a recording still holding back its
  // speech start is cancelled.
  auto decision = keyboard_->finalize_shortcut_press(report.press_id, report.family_id);
  if (!decision) {
    give_up_candidate();
    if (active_ && active_->pending_asr_start) cancel_active_session("shortcut_owner_changed");
    co_return;
  }
  co_await handle_resolved_shortcut(report_of(*decision), "keyboard_snapshot");
}

// Success does not mean that a recording became hands-free: having no recording, being hands-free
// already and keys not yet released all return success unchanged. Callers that need to know must
// look at active_.
rt::Task<Result<void>> SessionController::confirm_tap_recording(std::string_view reason) {
  if (!active_ || active_->hands_free) co_return Result<void>();
  // A recording without a shortcut press has no release to wait for and passes straight through.
  if (active_->shortcut_press && !press_released(*active_->shortcut_press)) co_return Result<void>();
  const bool pending = active_->pending_asr_start.has_value();
  log::info(kTarget, "short tap confirmed; starting hands-free recording",
            {{"operation", "hotkey"},
             {"hotkey_event", "tap_confirmed"},
             {"session_id", active_->recording_id},
             {"reason", reason},
             {"pending_asr", pending},
             {"elapsed_ms", whole_ms(rt::Clock::now() - active_->started_at)}});
  // Set before the commit suspends, so a second confirmation arriving meanwhile returns at the
  // first check and does not commit twice.
  active_->hands_free = true;
  // Copied because the commit can end the session, while the hint below still needs the text.
  const std::string hotkey_display = active_->hotkey_display;
  voice_bar_->show_recording_view(active_->capture.meter(), true);
  if (pending) {
    Result<void> committed = co_await commit_pending_asr();
    if (!committed) co_return committed;
  }
  // The commit can succeed with no recording left, as when the practice step was abandoned, so
  // active_ is tested again.
  if (active_)
    log::info(kTarget, "ASR session started after tap confirm",
              {{"operation", "hotkey"},
               {"hotkey_event", "asr_start"},
               {"session_id", active_->recording_id},
               {"reason", reason}});
  show_hands_free_hint(hotkey_display);
  sync_shortcut_context();
  co_return Result<void>();
}

// Needs an active recording with a held speech start; neither is checked here. Anything that can
// refuse the recording is tested before the rows are written. Errors are only returned: the two
// shown callers that confirm a tap do the cancelling and reporting.
rt::Task<Result<void>> SessionController::commit_pending_asr() {
  auto& s = *active_;
  PARLINO_CO_TRY(auth_.require_signed_in());
  if (s.account_revision != auth_.account_revision()) co_return fail(VoiceFailure::SignInRequired);
  // The capture has been running since the press, so a storage or device failure from the warm-up
  // shows up here, before rows are written for it.
  if (s.capture.storage_failed()) co_return fail(VoiceFailure::AudioSaveFailed);
  if (s.capture.stream_failed()) co_return fail(VoiceFailure::MicrophoneUnavailable);
  if (s.stop_failure) co_return fail(s.stop_failure->kind);
  // Leaving the practice step is an abandonment and not an error, so the session is cancelled and
  // success returned.
  if (s.practice_target && !onboarding_->is_target_current(*s.practice_target)) {
    cancel_active_session("onboarding_left");
    co_return Result<void>();
  }
  // Refused before any row is written, since a translation cannot start without a language.
  if (is_translating(s.selection.mode) && !s.selection.target_language)
    co_return fail(locale::LocalizedMessage(std::string(kChooseTranslationLanguageFirst)));
  // Built from the session before the await, but stored in recording_attempt_ only once the
  // selection and toolkit rows are saved.
  RecordingAttempt attempt{s.destination, s.recording_id,       s.account_id, s.practice_target,
                           s.selection,   s.account_revision, s.translation};
  const bool assistant = s.is_assistant();
  // The capture moves into the job, so s.capture is moved-from until the result is taken back
  // below and must not be relied on in between.
  ConfirmBufferedRows job{.durability = durability_,
                          .recording_id = s.recording_id,
                          .account_id = s.account_id,
                          .application = s.target ? s.target->executable_path : "unknown",
                          .target = s.target,
                          .selection = s.selection,
                          .kind = assistant ? "assistant" : (s.translation ? "translation_shortcut" : "voice"),
                          .frozen = assistant ? std::nullopt : s.frozen_productivity,
                          .assistant = assistant,
                          .history_disabled = s.history_disabled,
                          .capture = std::move(s.capture)};
  BufferedRows rows = co_await rt::spawn_blocking(std::move(job));
  // The recording can be ended while the job runs. The function then returns without using s
  // again, and the returned capture is destroyed with the rows.
  if (!active_) co_return fail("no recording to confirm");
  // Restored before the failure check, so that a session about to be cancelled holds its real
  // capture again.
  s.capture = std::move(rows.capture);
  if (rows.rows_failed) co_return fail(Error::with_cause(VoiceFailure::AudioSaveFailed, std::move(*rows.rows_failed)));
  // Reached only when the selection and toolkit rows are in place; a failed row leaves the capture
  // state as it was.
  s.capture_state = CaptureState::Live;
  recording_attempt_ = std::move(attempt);
  // Statistics are secondary, so a failed registration is logged and the recording carries on.
  if (rows.registered && !*rows.registered)
    audio::log_local_failure(s.recording_id, "voice_local_storage", "statistics_register", rows.registered->error());
  // Unlike the statistics, a missing recovery spool fails the confirmation. The original error
  // stays attached as the cause.
  if (rows.spool.spool_failed)
    co_return fail(Error::with_cause(VoiceFailure::AudioSaveFailed, std::move(*rows.spool.spool_failed)));
  if (rows.spool.preserve_failed)
    co_return fail(Error::with_cause(VoiceFailure::AudioSaveFailed, std::move(*rows.spool.preserve_failed)));
  // A new dictation replaces a transcript still waiting from an earlier one. Assistant questions
  // and practice leave that transcript alone.
  if (!s.is_assistant() && !s.practice_target) {
    keyboard_->signal_voice_session();
    pending_transcript_.reset();
    pending_transcript_session_.reset();
  }
  // Checked a second time because the account may have changed while the pool job was running.
  if (s.account_revision != auth_.account_revision()) co_return fail(VoiceFailure::SignInRequired);
  // Moving the value out leaves the optional engaged, so the reset is needed: has_value() is how
  // other methods tell that the speech start is still held and the mode may change.
  PendingAsrStart held = std::move(*s.pending_asr_start);
  s.pending_asr_start.reset();
  const std::string purpose = s.is_assistant() ? "assistant_voice" : "dictation";
  // Only a dictation that cleans its text up reads the target's surrounding text.
  const bool cleans = s.selection.mode == output_mode::OutputMode::SmartCleanup ||
                      s.selection.mode == output_mode::OutputMode::CleanupTranslate;
  // Assistant, practice and non-cleaning modes drop the capture. SmartCleanup with a known target
  // starts it; SmartCleanup without a target does neither, and the request receives it unstarted.
  if (s.cleanup_capture && (s.is_assistant() || s.practice_target || !cleans)) {
    s.cleanup_capture->cancel();
    s.cleanup_capture.reset();
  } else if (s.cleanup_capture && s.target) {
    s.cleanup_capture->start(*s.target, s.recording_id);
  }
  // Uses up the held start and its buffered audio. From here on update_pending_destination refuses
  // to change the mode.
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
  co_return Result<void>();
}

// Deals with keys that were let go before the recording had finished starting. If the press is
// still the pending candidate, its mode must be final before the tap is confirmed; otherwise the
// function leaves and the queued decision settles it later.
rt::Task<void> SessionController::confirm_tap_if_shortcut_already_released(std::optional<ShortcutPress> press) {
  if (!press || !press_released(*press)) co_return;
  if (pending_press_ && pending_press_->family_id == press->family_id) {
    auto decision = keyboard_->latest_family_decision(press->family_id);
    // Final means that no key of the family is held, the latest decision is not queued, and it
    // names this very press, this kind and the recording's present mode. If press 4 was Voice but
    // the latest decision is press 5 as Translation, confirming now would fix the wrong mode.
    const bool settled = !keyboard_->family_keys_held(press->hotkey) && decision && !decision->queued &&
                         decision->press_id == press->press_id && decision->kind == press->family && active_ &&
                         family_matches(press->family, *active_);
    if (!settled) {
      log::info(kTarget, "warm-up released before its chord resolved; mode decided first",
                {{"operation", "hotkey"}, {"hotkey_event", "tap_deferred_until_resolved"}, {"family_id", press->family_id}});
      co_return;
    }
    give_up_candidate();
    // Assistant is tested first, so an assistant recording gets 2 even if its selection
    // translates; a translating dictation gets 1 and a plain one 0. The translation strip goes
    // with 1, except in practice.
    const std::uint8_t waveform = active_->is_assistant() ? 2 : (is_translating(active_->selection.mode) ? 1 : 0);
    voice_bar_->set_waveform_function(waveform);
    voice_bar_->set_translation_strip(waveform == 1 && !active_->practice_target);
    log::info(kTarget, "prefix released; its mode is final without waiting for the queued resolve",
              {{"operation", "hotkey"},
               {"hotkey_event", "prefix_settled_by_release"},
               {"family_id", press->family_id},
               {"elapsed_ms", whole_ms(rt::Clock::now() - press->pressed_at)}});
  }
  // Reached both when the mode was settled above and when the press was no longer pending.
  if (active_ && !active_->hands_free) {
    if (auto confirmed = co_await confirm_tap_recording("shortcut_already_up"); !confirmed) {
      log::warn(kTarget, "failed to confirm tap after startup", {{"error", confirmed.error().message()}});
      // The error is held by the local result, so it can still be reported after the session is
      // cancelled.
      cancel_active_session("tap_confirm_failed");
      report_start_failure(confirmed.error());
    }
  }
}

// True means the conflict was used up by confirming this recording as its own tap, even if that
// confirmation then failed and was reported. False means nothing was changed and the caller still
// has the conflict to handle.
rt::Task<bool> SessionController::confirm_released_warm_up_on_conflict(Instant at) {
  if (!active_ || !active_->shortcut_press) co_return false;
  const ShortcutPress press = *active_->shortcut_press;
  const bool keys_up = !keyboard_->keys_down(press.hotkey);
  // Applies only to an ordinary warm-up: not practice, not yet hands-free, speech start still
  // held, this press still the candidate and its keys already up.
  if (active_->practice_target || active_->hands_free || !active_->pending_asr_start || !pending_press_ ||
      pending_press_->family_id != press.family_id || !keys_up)
    co_return false;
  log::info(kTarget, "warm-up keys already up when the chord conflict arrived; confirmed as its own tap",
            {{"operation", "hotkey"},
             {"hotkey_event", "conflict_after_release_confirmed"},
             {"family_id", press.family_id},
             {"elapsed_ms", whole_ms(at - press.pressed_at)}});
  give_up_candidate();
  if (auto confirmed = co_await confirm_tap_recording("conflict_after_release"); !confirmed) {
    cancel_active_session("prefix_commit_failed");
    report_start_failure(confirmed.error());
  }
  sync_shortcut_context();
  co_return true;
}

// Can be called repeatedly during startup, because its progress lives in the caller's flags. The
// meter is passed on only when the view is really shown.
void SessionController::show_startup_hands_free_after_release(const std::optional<ShortcutPress>& press,
                                                              const std::string& hotkey_display, bool& released,
                                                              bool& startup_shown, bool& meter_shown,
                                                              std::shared_ptr<audio::AudioMeter> meter) {
  // Latched at the first sighting of the release and never cleared here. The release is
  // nevertheless checked again below on each call.
  if (!released) {
    if (!press || !press_released(*press)) return;
    released = true;
  }
  if (!press || !press_released(*press)) return;
  // While a key of the family is still held the press is not treated as finished, so nothing is
  // shown.
  if (keyboard_->family_keys_held(press->hotkey)) return;
  // A press that is no longer the candidate counts as decided. One that still is needs a decision
  // that is not queued and matches both its id and its kind.
  bool decided = !pending_press_ || pending_press_->family_id != press->family_id;
  if (!decided) {
    auto decision = keyboard_->latest_family_decision(press->family_id);
    decided = decision && !decision->queued && decision->press_id == press->press_id && decision->kind == press->family;
  }
  if (decided) show_startup_recording(press->pressed_at, hotkey_display, startup_shown, meter_shown, std::move(meter));
}

// Switches a warm-up to another mode while its speech start is still held. All checks come before
// the first change, so a refused switch leaves the recording as it was.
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
  // Without a new selection the current one is the base. The frozen cleanup profile is then
  // applied on top, for dictation only.
  OutputSelection next = selection ? *selection : s.selection;
  if (!assistant && s.frozen_productivity) apply_productivity_selection(next, s.frozen_productivity->cleanup_profile);
  // Moving from one assistant run to another, or to dictation, cancels the old run's pending
  // voice. Staying on the same run id keeps it.
  if (auto* old_run = std::get_if<AssistantRun>(&s.destination)) {
    auto* new_run = std::get_if<AssistantRun>(&destination);
    if (!new_run || new_run->run_id != old_run->run_id) assistant_->cancel_pending_voice(old_run->run_id);
  }
  s.destination = destination;
  s.selection = next;
  s.translation = translation;
  // The release checks read the press from here, so from now on they wait for the keys of the new
  // shortcut.
  s.shortcut_press = press;
  s.hotkey_display = keyboard::shortcut_display(press.hotkey);
  // Cleared because the new press needs its own confirmation, and confirm_tap_recording returns at
  // once for a recording that is already hands-free.
  s.hands_free = false;
  s.metrics.label("purpose", assistant ? "assistant_voice" : "dictation");
  s.metrics.label("input_mode", assistant ? "assistant_draft" : "clipboard");
  s.metrics.label("cleanup_mode", std::string(output_mode::output_mode_name(next.mode)));
  // An absent language is written as empty text, so a label left by an earlier translating mode
  // does not survive the switch.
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
