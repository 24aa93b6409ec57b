// The rewrite toast: its window, the capsule slot it shares with the voice-bar capsule and the
// dictionary notice, and its expiry.
#include "core/log.h"
#include "core/runtime.h"
#include "dictionary_notice/press.h"
#include "transforms/inner.h"
#include "quick_dock/capsule_slot.h"
#include "quick_dock/card_anchor.h"

namespace parlino::transforms {
namespace {

void log_slot(std::string_view outcome) {
  log::info(kTarget, "capsule slot", {{"operation", "capsule_slot"}, {"card", "rewrite"}, {"outcome", outcome}});
}

// The processing capsule ends by now even when the page never hands off.
rt::Task<void> end_processing_later(shell::App app, std::uint64_t session_id) {
  co_await rt::sleep(kHandoffBound);
  end_rewrite_processing(app, session_id);
}

// Holds the service for the delay.
rt::Task<void> hide_after_collapse(TransformsService service, std::shared_ptr<Inner> inner, std::uint64_t session_id) {
  co_await rt::sleep(kCollapseDelay);
  bool holds;
  {
    std::lock_guard lock(inner->toast_mutex);
    holds = inner->toast && inner->toast->session_id == session_id;
  }
  if (!holds) co_return;
  inner->hide_window();
  service.release_slot(session_id);
}

}  // namespace

Result<shell::Window> TransformsService::toast_window() {
  return on_main<shell::Window>(inner_->app, [app = inner_->app]() -> Result<shell::Window> {
    if (auto window = app.window(kToastLabel)) return *window;
    return app.create_window(
        shell::overlay_window_options(std::string(kToastLabel), "/rewrite-toast.html", "Parlino", {kToastWidth, kToastHeight}));
  });
}

Result<void> TransformsService::show_toast(std::uint64_t session_id, ToastKind kind,
                                           std::optional<std::string_view> message_id,
                                           std::chrono::milliseconds duration, std::optional<RewriteCapsule> capsule) {
  Inner& in = *inner_;
  auto window = PARLINO_TRY(toast_window());
  const nlohmann::json payload{{"session_id", session_id},
                               {"kind", kind == ToastKind::Done ? "done" : "notice"},
                               {"message_id", message_id ? nlohmann::json(*message_id) : nlohmann::json(nullptr)},
                               {"duration_ms", static_cast<std::uint64_t>(duration.count())},
                               {"from_capsule", capsule.has_value()}};
  // The toast takes over the processing capsule of its own session; otherwise the capsule wins.
  const bool show_now = capsule || !quick_dock::capsule_slot::slot().voice_bar;
  {
    std::lock_guard lock(in.toast_mutex);
    in.toast = ToastSlot{payload, session_id, quick_dock::capsule_slot::slot().generation, show_now, show_now};
  }
  if (!quick_dock::capsule_slot::exchange_rewrite(true)) dictionary_notice::press_down(in.app);

  if (!show_now) {
    (void)on_main<void>(in.app, [window]() mutable -> Result<void> {
      if (auto visible = window.is_visible(); visible && *visible) (void)window.hide();
      return {};
    });
    log_slot("waiting");
    return {};
  }
  PARLINO_TRY(on_main<void>(in.app, [app = in.app, window]() mutable -> Result<void> {
    auto visible = window.is_visible();
    if (!visible || !*visible)
      if (auto placed = quick_dock::card_anchor::place(app, window, kToastWidth, kToastHeight); !placed)
        return fail(std::move(placed.error()));
    return window.show();
  }));
  if (capsule) capsule->disarm();
  (void)in.app.emit_to(kToastLabel, kToastEvent, payload);
  if (capsule) (void)rt::spawn(end_processing_later(in.app, session_id));
  return {};
}

void TransformsService::release_slot(std::optional<std::uint64_t> session_id) {
  std::lock_guard lock(inner_->toast_mutex);
  if (session_id && !(inner_->toast && inner_->toast->session_id == *session_id)) return;
  inner_->toast.reset();
  (void)quick_dock::capsule_slot::exchange_rewrite(false);
}

void TransformsService::press_down() {
  Inner& in = *inner_;
  {
    std::lock_guard lock(in.toast_mutex);
    if (!in.toast || !in.toast->visible) return;
    in.toast->visible = false;
  }
  if (!in.app.window(kToastLabel)) return;
  (void)in.app.emit_to(kToastLabel, kSuspendEvent, nullptr);
  in.hide_window();
  log_slot("pressed_down");
}

void TransformsService::lift() {
  Inner& in = *inner_;
  if (quick_dock::capsule_slot::slot().voice_bar) return;
  bool was_presented = false;
  nlohmann::json payload;
  {
    std::lock_guard lock(in.toast_mutex);
    if (!in.toast || in.toast->visible) return;
    const bool current = in.generation.load() == in.toast->session_id &&
                         quick_dock::capsule_slot::slot().generation == in.toast->capsule_generation;
    if (current) {
      was_presented = std::exchange(in.toast->presented, true);
      in.toast->visible = true;
      payload = in.toast->payload;
    } else {
      in.toast.reset();
    }
  }
  if (payload.is_null()) {
    clear_undo();
    (void)quick_dock::capsule_slot::exchange_rewrite(false);
    log_slot("skipped_stale");
    return;
  }
  auto window = toast_window();
  if (!window) return;
  (void)on_main<void>(in.app, [app = in.app, window = *window]() mutable -> Result<void> {
    (void)quick_dock::card_anchor::place(app, window, kToastWidth, kToastHeight);
    (void)window.show();
    return {};
  });
  (void)in.app.emit_to(kToastLabel, was_presented ? kResumeEvent : kToastEvent, payload);
  log_slot(was_presented ? "resumed" : "shown_after_wait");
}

void TransformsService::expire(std::uint64_t session_id) {
  Inner& in = *inner_;
  {
    std::lock_guard lock(in.toast_mutex);
    if (!in.toast || in.toast->session_id != session_id || in.generation.load() != session_id) return;
  }
  clear_undo();
  if (in.app.window(kToastLabel)) (void)in.app.emit_to(kToastLabel, kCollapseEvent, nullptr);
  (void)rt::spawn(hide_after_collapse(*this, inner_, session_id));
}

void press_down(const shell::App& app) {
  if (auto service = app.state<TransformsService>()) service->press_down();
}

void lift(const shell::App& app) {
  if (auto service = app.state<TransformsService>()) service->lift();
}

}  // namespace parlino::transforms
