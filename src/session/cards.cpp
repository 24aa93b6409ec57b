// The voice finish cards the controller keeps: the removal of every card when another recording
// takes the voice bar, the copy check of a result card and the processing view of the running finish.
#include "session/finisher.h"

namespace parlino::session {

void Finisher::supersede_voice_finish_cards(FinishHost& c) {
  if (late_) {
    late_->offer_card = false;
    late_->slot.retry.reset();
    if (auto card = std::exchange(late_->card, std::nullopt)) (void)services_.voice_bar->dismiss_notice_for_request(*card, 0);
  }
  if (failure_notice_) {
    const auto notice = failure_notice_->notice_id;
    failure_notice_.reset();
    (void)services_.voice_bar->dismiss_notice_for_request(notice, 0);
  }
  if (result_notice_) {
    auto notice = std::move(*result_notice_);
    result_notice_.reset();
    (void)services_.voice_bar->dismiss_notice_for_request(notice.notice_id, 0);
    c.release_pending_result_of(notice.recording_id);
  }
}

rt::Task<bool> Finisher::voice_finish_copy_is_current(FinishHost&, std::uint64_t card_id) {
  if (!result_notice_ || result_notice_->notice_id != card_id) co_return true;
  auto identity = services_.auth.statistics_cached_identity();
  if (!identity || identity->revision != result_notice_->account_revision) co_return false;
  if (result_notice_->memory_only) co_return true;
  auto owns = [durability = services_.durability, account = identity->identity,
               recording = result_notice_->recording_id, task = result_notice_->task_id] {
    auto owned = durability->owns_undiscarded_voice_recording(account, recording, task);
    return owned && *owned;
  };
  co_return co_await rt::spawn_blocking(std::move(owns));
}

void Finisher::update_voice_finish_stage(FinishHost&, const asr::parlino::SessionAsrEvent& message) {
  if (!current_ || current_->task_id != message.task_id || current_->account_revision != services_.auth.account_revision())
    return;
  using namespace asr::parlino::event;
  auto& slot = *current_;
  const auto& event = message.event;
  if (std::holds_alternative<ConnectionRestored>(event)) {
    services_.voice_bar->clear_connection_status();
    if (slot.view == kViewRecovering) {
      slot.view = kViewProcessing;
      services_.voice_bar->show_processing_view(kViewProcessing, slot.task_id);
    }
  } else if (auto* notice = std::get_if<ConnectionNotice>(&event)) {
    slot.view = kViewRecovering;
    services_.voice_bar->show_processing_view(kViewRecovering, slot.task_id);
    services_.voice_bar->show_connection_status(notice->message);
  } else if (std::holds_alternative<Processing>(event) || std::holds_alternative<Completed>(event) ||
             std::holds_alternative<RawComplete>(event)) {
    slot.view = slot.translating ? kViewTranslating : kViewCleaning;
  }
}

}  // namespace parlino::session
