// The voice bar's actions: cancel, finish, retries, the result cards, undo, and the views the
// cards open.
#include <algorithm>

#include "core/log.h"
#include "core/runtime.h"
#include "output_mode/output_settings.h"
#include "output_mode/languages.h"
#include "session/controller.h"

namespace parlino::session {

namespace va = voice_bar::action;

inline constexpr std::string_view kOpenPermissionEvent = "parlino:capsule-open-permission";
inline constexpr std::string_view kOutputSettingsChanged = "parlino:output-settings-changed";

namespace {

// Saves a favourite as the translation target unless it is the target already, on the blocking
// pool; the settings read again after a save.
struct SavedTranslationTarget {
  // The list as read before the save, which the caller compares with the reread one. Empty if that
  // first read failed.
  std::vector<std::string> favorites;
  // None: nothing was saved.
  std::optional<Result<output_mode::OutputSettings>> after;
};

struct SaveTranslationTarget {
  history::HistoryStore history;
  std::string language;

  // With favourites "de" and "fr" and the target "de", asking for "fr" saves it, while "de" and
  // "it" return with nothing saved. Unreadable settings end the same way.
  SavedTranslationTarget operator()() const {
    SavedTranslationTarget out;
    auto before = history.output_settings();
    if (!before) return out;
    out.favorites = before->target_language_favorites;
    const auto& favorites = out.favorites;
    if (std::find(favorites.begin(), favorites.end(), language) == favorites.end()) return out;
    if (before->target_language == language) return out;
    // A failed save is logged here and leaves the result empty, so the caller handles it like a
    // choice that needed no save.
    if (auto saved = history.update_ui_settings(nlohmann::json{{"target_language", language}}); !saved) {
      log::warn(kTarget, "translation target was not saved", {{"error", saved.error().message()}});
      return out;
    }
    // Filled in even when the reread fails, so the caller can tell "saved but not reread" from
    // "not saved".
    out.after = history.output_settings();
    return out;
  }
};

}  // namespace

// Runs one action per call. Stale finishes are cleared before anything is looked at, then a forced
// update swallows the action whatever it is, and a shortcut try takes Cancel and Finish for itself
// before the normal dispatch.
rt::Task<void> SessionController::handle_voice_bar_action(voice_bar::VoiceBarAction action) {
  PARLINO_DCHECK_SEQUENCE(sequence_);
  voice_finishing_->cancel_stale_voice_finishes(*this);
  // The callback may be unset, in which case it blocks nothing.
  if (forced_update_engaged_ && forced_update_engaged_()) co_return;
  const bool stop = std::holds_alternative<va::Cancel>(action) || std::holds_alternative<va::Finish>(action);
  // During a shortcut try, Cancel and Finish just end the try. The early return keeps them away
  // from the recording code below.
  if (stop && shortcut_try_target_) {
    shortcut_try_target_.reset();
    prepared_shortcut_try_.reset();
    voice_bar_->hide();
    if (auto target = onboarding_->active_target())
      onboarding_->publish(*target, std::nullopt, "shortcut_reset", std::nullopt, std::nullopt);
    co_return;
  }

  if (std::holds_alternative<va::Cancel>(action)) {
    // A finish in progress is cancelled by its own action.
    if (!voice_finishing_->running()) cancel_user_recording(1);
  } else if (auto* cancel = std::get_if<va::CancelVoiceFinish>(&action)) {
    voice_finishing_->cancel_voice_finish_action(*this, cancel->task_id);
  } else if (std::holds_alternative<va::Finish>(action)) {
    // The button can be pressed when the recording is already gone, so this is logged and ignored.
    if (!active_) {
      log::info(kTarget, "voice stop input ignored without a recording",
                {{"operation", "voice_stop_input"}, {"outcome", "ignored"}});
      co_return;
    }
    log::info(kTarget, "voice stop input received",
              {{"operation", "voice_stop_input"},
               {"outcome", "received"},
               {"task_id", active_->diagnostic_id},
               {"recording_id", active_->recording_id}});
    co_await finish_active("voice_bar", false);
    sync_shortcut_context();
  } else if (auto* retry = std::get_if<va::RetryRecording>(&action)) {
    co_await retry_failed_recording(retry->task_id);
  } else if (auto* retry_finish = std::get_if<va::RetryVoiceFinish>(&action)) {
    if (auto retried = co_await voice_finishing_->retry_finished_voice(*this, retry_finish->card_id); !retried)
      log::warn(kTarget, "voice finish retry failed", {{"error", retried.error().message()}});
  } else if (auto* insert = std::get_if<va::RetryInsert>(&action)) {
    retry_insert(insert->card_id);
  } else if (auto* copy = std::get_if<va::CopyResult>(&action)) {
    co_await copy_result(copy->card_id);
  } else if (auto* undo = std::get_if<va::UndoCancel>(&action)) {
    co_await undo_cancel(undo->card_id);
  } else if (std::holds_alternative<va::OpenMicrophonePermission>(action)) {
    emit_permission_request("microphone");
  } else if (std::holds_alternative<va::OpenAccessibilityPermission>(action)) {
    emit_permission_request("accessibility");
  } else if (auto* surface = std::get_if<va::OpenCardSurface>(&action)) {
    voice_bar_->open_card_surface(surface->request_id, surface->event, surface->card_id);
  } else if (auto* opened = std::get_if<va::DestinationOpened>(&action)) {
    dismiss_card(opened->card_id, 1);
  } else if (std::holds_alternative<va::OpenSignIn>(action)) {
    clear_recording_attempt();
    // Used only for the log; sign-in opens whether or not a card was there to fold.
    const bool folded = voice_bar_->dismiss_sign_in_notice();
    log::info(kTarget, "sign-in opened from the capsule card",
              {{"operation", "voice_bar_action"},
               {"action", "open-sign-in"},
               {"outcome", folded ? "sign_in_card_folded" : "no_sign_in_card"}});
    voice_bar_->open_surface(voice_bar::kOpenSignIn);
    voice_bar_->hide();
  } else if (std::holds_alternative<va::OpenTranslationSettings>(action)) {
    clear_recording_attempt();
    voice_bar_->open_surface(voice_bar::kAddTranslationFavorite);
  } else if (std::holds_alternative<va::AddTranslationTarget>(action)) {
    voice_bar_->open_surface(voice_bar::kAddTranslationFavorite);
  } else if (auto* target = std::get_if<va::SelectTarget>(&action)) {
    co_await select_recording_translation_target(target->language);
  } else if (std::holds_alternative<va::StartUpdate>(action)) {
    // Either service may be absent; each one present is asked to start.
    for (auto* service : {online_updates_.get(), desktop_updates_.get()})
      if (service) service->request_start();
  } else if (auto* dismiss = std::get_if<va::DismissPopup>(&action)) {
    // The undo card stands for a take that is still held, so closing it follows its own path and
    // not the general card dismissal.
    if (cancel_undo_open_ && cancel_undo_notice_ == dismiss->card_id)
      (void)dismiss_cancel_undo_notice(dismiss->card_id);
    else
      dismiss_card(dismiss->card_id, 0);
  }
}

// If the voice bar does not accept the dismissal for this id, nothing else is cleared, so a late
// click on an old card leaves the current finish result and attempt alone.
void SessionController::dismiss_card(std::uint64_t card_id, std::uint8_t reason) {
  if (!voice_bar_->dismiss_notice_for_request(card_id, reason)) return;
  voice_finishing_->dismiss_voice_finish_result(*this, card_id);
  clear_recording_attempt();
}

// Starts a new recording with the settings of the failed one; the old audio is not reused. The
// guards return silently, while a failed start is logged and reported.
rt::Task<void> SessionController::retry_failed_recording(Uuid task_id) {
  if (active_ || voice_finishing_->running() || !retry_attempt_) co_return;
  // A copy, because the attempt is still needed after the start below has suspended.
  const RecordingAttempt attempt = *retry_attempt_;
  auto id = Uuid::parse(attempt.recording_id);
  // The card must refer to the stored attempt, so a card from an earlier recording cannot restart
  // a later one.
  if (!id || *id != task_id) co_return;
  auto identity = auth_.statistics_cached_identity();
  // The attempt belongs to one account at one revision; after a change of account it cannot be
  // retried.
  if (!identity || identity->identity != attempt.account_id || identity->revision != attempt.account_revision) co_return;
  if (!auth_.require_signed_in()) co_return;
  shortcuts_enabled_ = true;
  if (!authorize_recording_entry(rt::Clock::now())) co_return;
  RecordingDestination destination = attempt.destination;
  // Index 1 is the AssistantRun alternative, as the std::get below relies on. A question needs a
  // fresh run, so the old run id serves only to look up its selection.
  if (attempt.destination.index() == 1) {
    // The retried question keeps the selection it was about.
    const auto& previous = std::get<AssistantRun>(attempt.destination);
    auto run = assistant_->begin_followup_voice_with_selection(assistant_->question_selection(previous.run_id));
    if (!run) co_return;
    destination = AssistantRun{*run};
  }
  StartRequest request{.entry = rt::Clock::now(),
                       .destination = destination,
                       .target = std::nullopt,
                       .reason = "voice_bar_retry",
                       .selection = std::pair(attempt.selection, attempt.translation),
                       .practice_target = attempt.practice_target,
                       .press = std::nullopt};
  auto started = co_await start_session_with_destination(std::move(request));
  if (!started) {
    log::warn(kTarget, "failed to retry voice recording", {{"error", started.error().message()}});
    report_start_failure(started.error());
    co_return;
  }
  // The start can succeed and still leave no recording, so active_ is checked before it is
  // labelled.
  if (!active_) co_return;
  active_->metrics.label("parent_task_id", attempt.recording_id);
  log::info(kTarget, "explicit re-recording linked to previous recording task",
            {{"operation", "recording_start"},
             {"task_id", active_->recording_id},
             {"recording_id", active_->recording_id},
             {"parent_task_id", attempt.recording_id},
             {"reason", "voice_bar_retry"},
             {"attempt", 1}});
  // The request carried no shortcut press, so there is no key release to wait for and the
  // recording is hands-free at once.
  active_->hands_free = true;
  show_hands_free_hint(active_->hotkey_display);
}

// Inserts into the target captured at the moment of the click, not the one from the original
// recording. If there is no target, the delivery fails or it reports false, the card and the
// pending text stay for another try.
void SessionController::retry_insert(std::uint64_t card_id) {
  auto result = voice_bar_->current_result(card_id);
  if (!result) return;
  bool delivered = false;
  if (auto target = target_capture_->capture())
    if (auto outcome = delivery_->deliver_inner(result->text, *target)) delivered = *outcome;
  log::info(kTarget, "pending transcript insertion retried",
            {{"operation", "manual_retry_insert"},
             {"task_id", result->session_id},
             {"outcome", delivered ? "success" : "failed"}});
  if (!delivered) return;
  clear_pending_result_if_matches(result->session_id, result->text);
  (void)voice_bar_->dismiss_notice_for_request(card_id, 0);
}

// Success and failure both mark the card with the outcome, but only success clears the pending
// text and the finish result.
rt::Task<void> SessionController::copy_result(std::uint64_t card_id) {
  auto result = voice_bar_->current_result(card_id);
  if (!result) co_return;
  // The result may have been superseded while its card stayed up. It is then dismissed without
  // touching the clipboard.
  if (!co_await voice_finishing_->voice_finish_copy_is_current(*this, card_id)) {
    (void)voice_bar_->dismiss_notice_for_request(card_id, 0);
    voice_finishing_->dismiss_voice_finish_result(*this, card_id);
    co_return;
  }
  if (auto copied = delivery_->preserve_to_clipboard(result->text); !copied) {
    log::warn(kTarget, "pending transcript copy failed",
              {{"operation", "manual_copy"}, {"task_id", result->session_id}, {"outcome", "failed"}});
    log::warn(kTarget, "manual copy of pending transcript failed", {{"error", copied.error().message()}});
    // The card stays open and the pending text is kept, so the copy can be tried again.
    voice_bar_->mark_current_result_copy_outcome(card_id, false);
    co_return;
  }
  log::info(kTarget, "pending transcript copied",
            {{"operation", "manual_copy"}, {"task_id", result->session_id}, {"outcome", "success"}});
  clear_pending_result_if_matches(result->session_id, result->text);
  voice_bar_->mark_current_result_copy_outcome(card_id, true);
  voice_finishing_->dismiss_voice_finish_result(*this, card_id);
}

// Resumes a cancelled take by finishing it from the audio already held, provided the clicked card
// still belongs to that take.
rt::Task<void> SessionController::undo_cancel(std::uint64_t card_id) {
  // The last operand also dismisses the notice, so it has to stay last: short-circuiting means a
  // card that fails an earlier test is left on screen untouched.
  const bool owns = active_ && cancel_undo_session_ == active_->recording_id && cancel_undo_open_ &&
                    cancel_undo_notice_ == card_id && voice_bar_->is_current_notice(card_id) &&
                    voice_bar_->dismiss_notice_for_request(card_id, 0) == voice_bar::kNoticeRecordingCancelled;
  if (!owns) {
    log::info(kTarget, "undo clicked on a card that no longer owns the paused take",
              {{"operation", "cancel_undo"}, {"outcome", "undo_rejected"}, {"notice_id", card_id}});
    co_return;
  }
  log::info(kTarget, "undo finalized the retained audio without reopening the microphone",
            {{"operation", "cancel_undo"}, {"outcome", "undone"}, {"notice_id", card_id}});
  // Cleared before the finish suspends, so a second click on the same card no longer passes the
  // ownership test.
  cancel_undo_open_ = false;
  cancel_undo_notice_.reset();
  cancel_undo_opened_at_.reset();
  cancel_undo_session_.reset();
  co_await finish_active("undo_cancel", false);
  sync_shortcut_context();
}

void SessionController::emit_permission_request(std::string_view kind) {
  emit(kOpenPermissionEvent, nlohmann::json(kind));
}

// Changes the saved settings and not the recording's own selection. The new language reaches the
// recording at the stop, when apply_final_translation_target reads the settings again.
rt::Task<void> SessionController::select_recording_translation_target(std::string language) {
  auto normalized = output_mode::normalize_target_language(language);
  if (!normalized) co_return;
  // Checked before the save only; nothing after the await uses active_, so the save completes even
  // if the recording ends meanwhile.
  if (!active_ || active_->practice_target || !is_translating(active_->selection.mode)) co_return;
  SaveTranslationTarget save{history_, *normalized};
  auto saved = co_await rt::spawn_blocking(std::move(save));
  if (!saved.after) co_return;
  // Done before the reread is examined, because the save itself went through even if its settings
  // could not be read back.
  voice_bar_->invalidate_notice("global:translation-language");
  auto& after = *saved.after;
  if (!after) {
    log::warn(kTarget, "translation settings could not be reread", {{"error", after.error().message()}});
    co_return;
  }
  // The two reads are separate, so the favourites can change between them. This is only noted; the
  // reread settings are what gets published.
  if (after->target_language_favorites != saved.favorites)
    log::info(kTarget, "translation favorites changed while selecting the active target");
  // The settings are written into an ordered_json, while the event is sent as a plain json; going
  // through text converts one into the other.
  nlohmann::ordered_json payload;
  to_json(payload, *after);
  emit(kOutputSettingsChanged, nlohmann::json::parse(payload.dump()));
}

}  // namespace parlino::session
