// The controller's records of voice finishes: staleness, cancellation and shutdown.
#include "asr/lease/task_receipts.h"
#include "context/cleanup_epoch.h"
#include "core/log.h"
#include "core/uuid.h"
#include "session/finisher.h"

namespace parlino::session {

namespace {

using failure::FailurePrompt;

// A kept transcript with saved audio gives "both"; a failed save gives "memory" if a retry is
// usable, else "unsaved".
std::string_view kept_value(bool transcript_kept, bool audio_saved, bool audio_save_failed, bool retry_usable,
                            bool retry_memory_only) {
  if (transcript_kept) return audio_saved ? "both" : "transcript";
  if (audio_saved) return "audio";
  if (audio_save_failed) return retry_usable ? "memory" : "unsaved";
  // Neither save flag is set here, so only a memory-only retry counts as kept; any other usable
  // retry still gives "none".
  if (retry_usable && retry_memory_only) return "memory";
  return "none";
}

}  // namespace

// The first matching check wins, and the network stage never pairs with Timeout. In the result
// phase the answer is Timeout with "finalizing", even if the speech task reports that it is
// recovering.
std::pair<VoiceFailure, std::string_view> expiry_cause(bool result_phase, const std::optional<ExpiryFeedback>& feedback,
                                                       std::uint8_t view) {
  constexpr std::string_view kFinalizing = "finalizing";
  constexpr std::string_view kNetwork = "network";
  if (result_phase) return {VoiceFailure::Timeout, kFinalizing};
  if (!feedback) return view == kViewRecovering ? std::pair{VoiceFailure::ConnectionLost, kNetwork}
                                                : std::pair{VoiceFailure::Timeout, kFinalizing};
  if (feedback->awaiting_result || feedback->phase == kPhaseCleanup) return {VoiceFailure::Timeout, kFinalizing};
  // A recovery from a time-out is shown as a lost connection; other causes pass through unchanged.
  if (feedback->recovering)
    return {*feedback->recovering == VoiceFailure::Timeout ? VoiceFailure::ConnectionLost : *feedback->recovering,
            kNetwork};
  if (view == kViewRecovering || feedback->phase == kPhaseStarting) return {VoiceFailure::ConnectionLost, kNetwork};
  return {VoiceFailure::Timeout, kFinalizing};
}

// The earlier of the two deadlines, or none when no finish is held: with the current one due at 40
// s and the late one at 25 s, the result is 25 s.
std::optional<rt::Clock::time_point> Finisher::deadline() const {
  std::optional<rt::Clock::time_point> at;
  if (current_) at = current_->deadline;
  if (late_ && (!at || late_->late_deadline < *at)) at = late_->late_deadline;
  return at;
}

// Leaves late_ as it is, so the caller must clear or replace it.
void Finisher::time_out_late(LateFinish& late) {
  late.slot.control->stop(WorkState::TimedOut);
  // The receipt carries a write verdict, so none is sent where the metrics cannot support one.
  if (!late.slot.metrics.delivery_evidence_supported()) return;
  using namespace asr::lease::task_receipts;
  report_with_evidence(services_.asr->lease_manager().auth(), services_.auth, late.slot.task_id, ReceiptStage::VoiceDelivery,
                       ReceiptOutcome::Failed, late.slot.account_revision,
                       DeliveryEvidence{WriteVerdict::NotAttempted, ResultDisposition::None});
}

// The late finish is checked first, so an expired one is gone before the current one can take its
// place in the same call.
void Finisher::expire_voice_finish(FinishHost& c, rt::Clock::time_point now) {
  if (late_ && now >= late_->late_deadline) {
    auto late = std::move(*late_);
    // Moving out of the optional leaves it engaged; without the reset, deadline() would keep
    // returning a time that has passed.
    late_.reset();
    time_out_late(late);
    if (late.card) {
      (void)services_.voice_bar->dismiss_notice_for_request(*late.card, 0);
      dismiss_voice_finish_result(c, *late.card);
    }
  }
  if (!current_ || now < current_->deadline) return;
  auto slot = std::move(*current_);
  current_.reset();
  if (stale(c, slot.account_revision, services_.auth.account_revision())) {
    slot.control->stop(WorkState::Stale);
    c.clear_recording_attempt();
    services_.voice_bar->hide();
    return;
  }
  // The capsule's cancel may have been pressed before it reached the controller: the finish ends
  // as cancelled instead of turning late.
  if (const auto task = Uuid::parse(slot.task_id); task && services_.voice_bar->voice_finish_cancel()->is_set_for(*task)) {
    end_cancelled(c, std::move(slot));
    return;
  }
  begin_late_voice_finish(c, std::move(slot));
}

// The work is not stopped here: its slot moves to late_, which holds it until the late deadline.
void Finisher::begin_late_voice_finish(FinishHost& c, FinishSlot slot) {
  std::optional<ExpiryFeedback> feedback;
  if (slot.feedback)
    feedback = ExpiryFeedback{slot.feedback->awaiting_result(), static_cast<std::uint8_t>(slot.feedback->failure_phase()),
                              slot.feedback->recovering()};
  const bool result_phase = slot.control->cleanup_started.load() || slot.view == kViewCleaning ||
                            slot.view == kViewTranslating || (feedback && feedback->phase == kPhaseCleanup);
  if (slot.retry) {
    slot.retry->input->metrics.mark(diagnostics::Milestone::ForegroundTimeout, rt::Clock::now());
    // Has to happen before the card is shown, because text makes a retry usable even without
    // samples.
    if (!slot.retry->text && result_phase && slot.feedback) slot.retry->text = slot.feedback->complete_raw();
  }
  c.clear_recording_attempt();
  const auto [cause, stage] = expiry_cause(result_phase, feedback, slot.view);
  // Reads the slot before it moves into late_ below; the returned id ties the card to the late
  // finish.
  const auto card = show_voice_finish_failure(slot, cause, stage, false, std::nullopt, true);
  if (slot.retry && !slot.retry->input->memory_only) start_timeout_marker(slot);
  // Only one late finish is held, so an older one ends as timed out before it is overwritten.
  if (late_) {
    time_out_late(*late_);
    if (late_->card) (void)services_.voice_bar->dismiss_notice_for_request(*late_->card, 0);
  }
  // Counted from the deadline that passed, not from now, so a delayed check does not lengthen the
  // window. If the limit were 90 s and the expiry 30 s, the late window would end 60 s after the
  // first deadline.
  const auto late_deadline = slot.deadline + (kFinishWaitLimit - kFinishExpiry);
  late_ = LateFinish{card, std::move(slot), late_deadline, true};
}

std::uint64_t Finisher::show_voice_finish_failure(const FinishSlot& slot, VoiceFailure cause, std::string_view stage,
                                                  bool transcript_kept,
                                                  std::optional<net::FailureDiagnostic> diagnostic, bool timeout_card) {
  const bool retry_usable = slot.retry && (slot.retry->text || (slot.retry->pcm && !slot.retry->pcm->empty()));
  const auto kept = kept_value(transcript_kept, slot.control->audio_saved.load(), slot.control->audio_save_failed.load(),
                               retry_usable, retry_usable && slot.retry->input->memory_only);
  auto prompt = failure::voice_finish_prompt(diagnostic.value_or(net::FailureDiagnostic{}), cause, stage,
                                             slot.translating, kept, retry_usable);
  const auto notice = services_.voice_bar->show_notice_card_replacing(
      kNoticeFailure, timeout_card ? std::string_view("voice_finish_timeout") : failure::code(cause));
  services_.voice_bar->update_voice_finish_failure(notice, prompt);
  std::optional<VoiceFinishRetry> retry;
  // The retry is copied, so a late finish keeps its own in the slot; the notice gets none when the
  // prompt offers no retry.
  if (retry_usable && prompt.retry) retry = *slot.retry;
  failure_notice_ = VoiceFailureNotice{slot.task_id, std::move(retry), std::move(prompt), slot.account_revision, notice};
  return notice;
}

// A forced update makes every finish stale whatever its revision; otherwise one begun at revision
// 4 is stale once the account is at 5.
bool Finisher::stale(FinishHost& c, std::uint64_t account_revision, std::uint64_t current_revision) const {
  return (c.forced_update_engaged_now()) || account_revision != current_revision;
}

void Finisher::cancel_stale_voice_finishes(FinishHost& c) {
  // Read once, so that all the records below are judged against the same revision.
  const auto revision = services_.auth.account_revision();
  if (current_ && stale(c, current_->account_revision, revision)) {
    auto slot = std::move(*current_);
    current_.reset();
    slot.control->stop(WorkState::Stale);
    c.clear_recording_attempt();
    services_.voice_bar->hide();
  }
  if (late_ && stale(c, late_->slot.account_revision, revision)) {
    auto late = std::move(*late_);
    late_.reset();
    late.slot.control->stop(WorkState::Stale);
    if (late.card) (void)services_.voice_bar->dismiss_notice_for_request(*late.card, 0);
  }
  if (failure_notice_ && stale(c, failure_notice_->account_revision, revision)) {
    const auto notice = failure_notice_->notice_id;
    failure_notice_.reset();
    (void)services_.voice_bar->dismiss_notice_for_request(notice, 0);
  }
  if (result_notice_ && stale(c, result_notice_->account_revision, revision)) {
    auto notice = std::move(*result_notice_);
    result_notice_.reset();
    (void)services_.voice_bar->dismiss_notice_for_request(notice.notice_id, 0);
    c.release_pending_result_of(notice.recording_id);
  }
}


// Works on the slot alone, so callers empty current_ first.
void Finisher::end_cancelled(FinishHost& c, FinishSlot slot) {
  slot.control->stop(WorkState::Cancelled);
  context::cleanup::advance_cleanup_epoch();
  c.clear_recording_attempt();
  services_.voice_bar->hide();
}

void Finisher::end_cancelled_voice_finish(FinishHost& c) {
  if (!current_) return;
  auto slot = std::move(*current_);
  current_.reset();
  end_cancelled(c, std::move(slot));
}

void Finisher::cancel_voice_finish_action(FinishHost& c, const std::string& task_id) {
  // A cancel that names another task, or comes after an account change, is ignored and cannot end
  // a newer finish.
  if (!current_ || current_->task_id != task_id || current_->account_revision != services_.auth.account_revision()) return;
  end_cancelled_voice_finish(c);
}

// The checks are independent because the id of a time-out card can sit in both failure_notice_ and
// late_.
void Finisher::dismiss_voice_finish_result(FinishHost& c, std::uint64_t card_id) {
  if (failure_notice_ && failure_notice_->notice_id == card_id) failure_notice_.reset();
  if (late_ && late_->card == card_id) {
    // The late finish itself stays until its deadline; only its card and retry go.
    late_->card.reset();
    late_->slot.retry.reset();
  }
  if (result_notice_ && result_notice_->notice_id == card_id) {
    auto notice = std::move(*result_notice_);
    result_notice_.reset();
    c.release_pending_result_of(notice.recording_id);
  }
}

}  // namespace parlino::session
