#include "voice_bar/bridge.h"

#include "core/log.h"
#include "core/runtime.h"
#include "diagnostics/capsule_timing.h"
#include "voice_bar/web.h"
#include "quick_dock/capsule_slot.h"

namespace parlino::voice_bar {
namespace {

constexpr std::string_view kCancelVoiceFinish = "cancel-voice-finish:";
constexpr std::string_view kRetryRecording = "retry-recording:";
constexpr std::string_view kSignInKey = "global:sign-in-required";
constexpr std::string_view kUpdateStatusEvent = "parlino:update-status";

// The processing view of a voice finish (not a rewrite) with its task.
bool finishing_voice(const WindowState& s) {
  return s.voice_finish_task && is_processing(s.view) && !is_processing(s.view, ProcessingStage::Rewriting);
}

void dispatch_or_warn(const std::shared_ptr<Capsule>& c, const VoiceBarFrame& frame, std::string_view message,
                      std::vector<log::Field> fields = {}) {
  if (auto sent = web::dispatch_frame(c, frame, web::FrameDelivery::Apply); !sent) {
    fields.push_back({"error", sent.error().message()});
    log::emit(log::Level::Warn, kTarget, std::string(message), std::move(fields));
  }
}

}  // namespace

Result<std::optional<CardSurfaceRequest>> CapsuleBridge::queue_action(std::string_view text,
                                                                       std::optional<std::uint64_t> notice_id) {
  auto& c = *capsule_;
  std::optional<CardSurfaceRequest> request;
  std::optional<VoiceBarAction> action;
  {
    std::lock_guard lock(c.mutex);
    auto& s = c.state;
    const bool visible = s.card_visible();
    if (notice_id && !(visible && s.notices.current()->notice_id == *notice_id)) {
      std::vector<log::Field> fields{{"operation", "voice_bar_action"},
                         {"action", text},
                         {"notice_id", *notice_id},
                         {"outcome", "dropped_stale_card_action"}};
      if (visible) fields.push_back({"current_notice_id", s.notices.current()->notice_id});
      log::emit(log::Level::Info, kTarget, "Voice Bar card action ignored for a card that is no longer current",
                std::move(fields));
      return std::optional<CardSurfaceRequest>();
    }
    if (text.size() >= 20 && text.starts_with(kCancelVoiceFinish)) {
      const auto task = text.substr(kCancelVoiceFinish.size());
      if (visible || !finishing_voice(s) || *s.voice_finish_task != task) return std::optional<CardSurfaceRequest>();
      c.finish_cancel->set(task);
      action = action::CancelVoiceFinish{std::string(task)};
    } else if (text.size() >= 16 && text.starts_with(kRetryRecording)) {
      auto task = Uuid::parse(text.substr(kRetryRecording.size()));
      if (!task) return fail(kInvalidRetryTask);
      const auto& current = s.notices.current();
      if (!(s.retry_recording_task == *task && current && std::holds_alternative<view::Error>(current->card.view)))
        return fail(kRetryUnavailable);
      action = action::RetryRecording{*task};
    } else if (text == "retry-recording") {
      return fail(kRetryNeedsTask);
    } else if (text == "cancel" && !visible && finishing_voice(s)) {
      return std::optional<CardSurfaceRequest>();  // the page sends its cancel-voice-finish instead
    } else {
      action = PARLINO_TRY(parse_action(text, notice_id));
    }
    if (auto* surface = std::get_if<action::OpenCardSurface>(&*action)) {
      const auto now = c.now();
      if (s.pending_surface && s.pending_surface->notice_id == surface->card_id && s.pending_surface->deadline > now)
        return std::optional<CardSurfaceRequest>();  // the first request still goes
      auto [sender, receiver] = rt::oneshot<bool>();
      const auto deadline = now + kCardSurfaceLimit;
      s.pending_surface.reset();  // a waiting command of another card fails
      s.pending_surface.emplace(PendingCardSurface{std::nullopt, deadline, surface->request_id, surface->card_id});
      s.pending_surface->answer.emplace(std::move(sender));
      request = CardSurfaceRequest{surface->request_id, surface->card_id,
                                   std::make_shared<rt::OneshotReceiver<bool>>(std::move(receiver)), deadline};
    }
  }
  const bool sent = c.actions.send(std::move(*action));
  if (text == "finish")
    log::info(kTarget, "capsule finish input reached the native bridge",
              {{"operation", "voice_stop_input"}, {"outcome", sent ? "queued" : "queue_failed"}});
  if (!sent) {
    if (request) complete_card_surface(request->request_id, false);
    return fail(kControllerUnavailable);
  }
  return request;
}

rt::Task<Result<void>> CapsuleBridge::await_card_surface(CardSurfaceRequest request) {
  auto receiver = request.answer;
  const auto left = request.deadline - capsule_->now();
  auto answer = co_await rt::timeout(std::max(left, Instant::duration::zero()), receiver->recv());
  if (answer && *answer && **answer) {
    if (capsule_->actions.send(action::DestinationOpened{request.notice_id})) co_return Result<void>();
    clear_card_surface_request(request.request_id);
    co_return fail(kControllerUnavailable);
  }
  clear_card_surface_request(request.request_id);
  log::info(kTarget, "Voice Bar destination request ended without opening",
            {{"operation", "voice_bar_action"},
             {"notice_id", request.notice_id},
             {"request_id", request.request_id.to_string()},
             {"outcome", answer ? "destination_failed" : "destination_timeout"}});
  co_return fail(kDestinationFailed);
}

void CapsuleBridge::complete_card_surface(const Uuid& request_id, bool opened) {
  std::optional<rt::OneshotSender<bool>> sender;
  {
    std::lock_guard lock(capsule_->mutex);
    auto& pending = capsule_->state.pending_surface;
    if (!pending || pending->request_id != request_id || capsule_->now() >= pending->deadline) return;
    if (pending->answer) {
      sender.emplace(std::move(*pending->answer));
      pending->answer.reset();
      if (!opened) pending.reset();
    }
  }
  if (!sender) return;
  log::info(kTarget, "Voice Bar destination acknowledged",
            {{"operation", "voice_bar_action"},
             {"request_id", request_id.to_string()},
             {"outcome", opened ? "destination_opened" : "destination_rejected"}});
  (void)sender->send(opened);
}

void CapsuleBridge::clear_card_surface_request(const Uuid& request_id) {
  std::lock_guard lock(capsule_->mutex);
  auto& pending = capsule_->state.pending_surface;
  if (pending && pending->request_id == request_id) pending.reset();
}

Result<void> CapsuleBridge::update_layout(const VoiceBarLayout& layout) {
  VoiceBarFrame frame;
  {
    std::lock_guard lock(capsule_->mutex);
    auto& s = capsule_->state;
    if (layout.generation != s.generation || layout.mode != mode_of(s.card_visible() ? s.notices.current()->card.view : s.view) ||
        layout.session_id != s.session_id)
      return {};
    s.layout = layout;
    frame = s.frame();
  }
  if (layout.mode == "processing") diagnostics::capsule_stage("processing_ui_applied");
  if (auto sent = web::dispatch_frame(capsule_, frame, web::FrameDelivery::Relayout); !sent)
    return fail(sent.error().message());
  return {};
}

Result<void> CapsuleBridge::sync_webview() {
  VoiceBarFrame frame;
  {
    std::lock_guard lock(capsule_->mutex);
    frame = capsule_->state.frame();
  }
  if (auto sent = web::dispatch_frame(capsule_, frame, web::FrameDelivery::Apply); !sent)
    return fail(sent.error().message());
  return {};
}

void CapsuleBridge::card_collapsed() { web::card_collapsed(capsule_); }

void CapsuleBridge::refresh_language() {
  VoiceBarFrame frame;
  {
    std::lock_guard lock(capsule_->mutex);
    frame = capsule_->state.frame();
  }
  dispatch_or_warn(capsule_, frame, "failed to refresh Voice Bar language");
}

bool CapsuleBridge::invalidate_notice(std::string_view key) {
  VoiceBarFrame frame;
  {
    std::lock_guard lock(capsule_->mutex);
    auto& s = capsule_->state;
    const bool was_visible = s.card_visible();
    if (!s.notices.invalidate(key)) return false;
    s.collapse_if_card_left(was_visible);
    s.advance_generation();
    frame = s.frame();
  }
  dispatch_or_warn(capsule_, frame, "failed to invalidate Voice Bar notice from bridge", {{"key", std::string(key)}});
  return true;
}

void CapsuleBridge::set_system_notice(std::optional<SystemNoticeCode> code, bool sign_in) {
  VoiceBarFrame frame;
  {
    std::lock_guard lock(capsule_->mutex);
    auto& s = capsule_->state;
    if (sign_in && code) {
      if (std::holds_alternative<view::Recording>(s.view)) s.view = view::Hidden{};
      (void)s.enqueue_card_view(voice_bar::capsule_notice::NoticeKind::SignInRequired, "sign_in_required",
                                view::SystemNotice{SystemNoticeCode::SignInRequired}, std::nullopt, false);
    } else if (sign_in) {
      const bool was_visible = s.card_visible();
      if (s.notices.invalidate(kSignInKey)) s.collapse_if_card_left(was_visible);
    }
    s.advance_generation();
    frame = s.frame();
  }
  (void)web::dispatch_frame(capsule_, frame, web::FrameDelivery::Apply);
}

void CapsuleBridge::show_update_ready() {
  (void)capsule_->app.emit(kUpdateStatusEvent, nlohmann::json{{"state", "ready"}, {"percent", 100}});
}

void CapsuleBridge::show_update_failed() { log::warn(kTarget, "update did not finish; no capsule card is shown"); }

bool CapsuleBridge::show_rewrite_processing(std::uint64_t owner) {
  VoiceBarFrame frame;
  {
    std::lock_guard lock(capsule_->mutex);
    auto& s = capsule_->state;
    const bool free = std::holds_alternative<view::Hidden>(s.view) || std::holds_alternative<view::SystemNotice>(s.view) ||
                      (is_processing(s.view) && !s.voice_finish_task);
    if (!free) return false;
    s.view = view::Processing{ProcessingStage::Rewriting};
    s.rewrite_owner = owner;
    s.waveform_function.reset();
    s.notice.reset();
    s.view_deadline.reset();
    s.zero_levels();
    s.advance_generation();
    frame = s.frame();
  }
  quick_dock::capsule_slot::set_voice_in_progress(true);
  dispatch_or_warn(capsule_, frame, "failed to show rewrite processing capsule");
  return true;
}

void CapsuleBridge::end_rewrite_processing(bool only_this_session, std::uint64_t owner) {
  VoiceBarFrame frame;
  {
    std::lock_guard lock(capsule_->mutex);
    auto& s = capsule_->state;
    if (!is_processing(s.view, ProcessingStage::Rewriting)) return;
    if (only_this_session && s.rewrite_owner != owner) return;
    s.view = view::Hidden{};
    s.translation_strip = false;
    s.waveform_function.reset();
    s.hide_delay = kHideAfterMotion;
    s.view_deadline.reset();
    s.rewrite_owner.reset();
    s.advance_generation();
    frame = s.frame();
  }
  quick_dock::capsule_slot::set_voice_in_progress(false);
  dispatch_or_warn(capsule_, frame, "failed to hide rewrite processing capsule");
}

}  // namespace parlino::voice_bar
