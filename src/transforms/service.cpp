#include "transforms/service.h"

#include "context/capture.h"
#include "context/selection.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "delivery/delivery.h"
#include "delivery/paste.h"
#include "transforms/inner.h"
#include "transforms/rewrite_capsule.h"

namespace parlino::transforms {
namespace {

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// The session's notice changes (rejected, signed in again, signed out) end everything in flight.
rt::Task<void> watch_session_notice(rt::WatchReceiver<bool> notice, std::weak_ptr<Inner> weak) {
  while (co_await notice.changed()) {
    auto inner = weak.lock();
    if (!inner) co_return;
    TransformsService(std::move(inner)).invalidate();
  }
}

RewriteCapsule::~RewriteCapsule() {
  if (armed_) end_rewrite_processing(app_, session_id_);
}

void end_rewrite_processing(const shell::App& app, std::uint64_t session_id) {
  if (auto bar = app.state<transforms::RewriteCapsulePort>()) bar->end_rewrite_processing(true, session_id);
}

TransformsService TransformsService::create(shell::App app, std::shared_ptr<productivity_service::ToolkitPort> toolkit,
                                            auth::SessionManager session) {
  auto inner = std::make_shared<Inner>(std::move(app), std::move(toolkit), std::move(session));
  (void)rt::spawn(watch_session_notice(inner->session.session_notice_receiver(), inner));
  return TransformsService(std::move(inner));
}

std::uint64_t TransformsService::generation() const { return inner_->generation.load(); }

Result<void> TransformsService::open_from_selection(std::optional<std::string> transform_id) {
  if (!transform_id) {
    log::info(kTarget, "transforms hotkey ignored; use assistant insert/reply");
    return {};
  }
  return open_with_transform(*transform_id);
}

Result<void> TransformsService::open_with_transform(std::string_view transform_id) {
  Inner& in = *inner_;
  PARLINO_TRY(in.session.require_signed_in());
  const std::uint64_t revision = in.session.account_revision();
  if (revision % 2 != 0) return fail(kAccountChanged);
  const std::uint64_t session_id = in.next_generation();
  clear_undo();

  std::optional<std::uint64_t> toast_number;
  if (auto window = in.app.window(kToastLabel))
    if (auto number = context::window_identity(*window)) toast_number = *number;

  auto notice = [&](std::string_view message_id) {
    return show_toast(session_id, ToastKind::Notice, message_id, kNoticeDuration, std::nullopt);
  };
  auto target = context::capture();
  if (!target || target->window_number == 0 || target->window_number == toast_number) return notice(kNoSelection);

  auto selection = context::resolve_for_replacement(*target);
  if (selection.kind != context::SelectionCapture::Kind::Selected || utf8::is_blank(selection.text)) return notice(kNoSelection);
  const std::size_t chars = scalar_count(selection.text);
  if (chars > kMaxSelectionChars) return notice(kTooLong);
  if (!selection.proof) return notice(kNoSelection);

  std::optional<std::string> prompt;
  if (!transform_id.starts_with(kBuiltinPrefix)) prompt = PARLINO_TRY(custom_prompt(transform_id, revision));

  log::info(kTarget, "Rewrite source captured",
            {{"operation", "transforms_capture"}, {"selected_chars", static_cast<std::uint64_t>(chars)}});
  (void)toast_window();

  std::optional<RewriteCapsule> capsule;
  if (auto bar = in.app.state<transforms::RewriteCapsulePort>(); bar && bar->show_rewrite_processing(session_id))
    capsule.emplace(in.app, session_id);

  auto rewritten = rt::Runtime::current().block_on(in.toolkit->run_text_rewrite(
      revision, selection.text, std::string(transform_id), prompt, Uuid::new_v4().to_string()));

  auto current = [&] { return in.session.account_revision() == revision && in.generation.load() == session_id; };
  // A stale result is dropped silently; the guard going ends the processing capsule.
  if (!current()) return {};
  auto failed = [&](std::string_view message_id) {
    return show_toast(session_id, ToastKind::Notice, message_id, kNoticeDuration, std::move(capsule));
  };
  if (!rewritten || utf8::is_blank(*rewritten)) return failed(kRewriteFailed);

  const auto& proof = *selection.proof;
  if (!context::ContextEngine::activate_selection_target(*target) ||
      context::ContextEngine::revalidate_selection_target(*target) != context::TargetRevalidation::Valid ||
      !context::validate_selected_target_proof(context::TargetContext(*target), selection.text, proof))
    return failed(kSelectionChanged);

  delivery::Guard guard = [&] { return current() && context::validate_selected_target_proof(*target, selection.text, proof); };
  auto delivered = delivery::deliver_inner(*target, *rewritten, std::nullopt, guard, {}, {});
  if (!delivered || delivered->method != delivery::DeliveryMethod::AutoInsert || delivered->paste_unconfirmed)
    return failed(kRewriteFailed);

  in.store_undo(session_id, *target);
  return show_toast(session_id, ToastKind::Done, std::nullopt, kDoneDuration, std::move(capsule));
}

Result<std::string> TransformsService::custom_prompt(std::string_view transform_id, std::uint64_t revision) {
  auto state = PARLINO_TRY(rt::Runtime::current().block_on(inner_->toolkit->state()));
  const auto at = state.find("account_revision");
  const bool same = at != state.end() && at->is_number_integer() &&
                    (at->is_number_unsigned() || at->get<std::int64_t>() >= 0) && at->get<std::uint64_t>() == revision;
  if (!same) return fail(kAccountChanged);
  const auto transforms = state.find("transforms");
  if (transforms != state.end() && transforms->is_array())
    for (const auto& t : *transforms) {
      const auto id = t.find("id");
      if (!t.is_object() || id == t.end() || !id->is_string() || *id != transform_id) continue;
      const auto prompt = t.find("prompt");
      if (prompt != t.end() && prompt->is_string() && !utf8::is_blank(prompt->get_ref<const std::string&>()))
        return prompt->get<std::string>();
      break;
    }
  return fail(kUnknownTransform);
}

void TransformsService::invalidate() {
  Inner& in = *inner_;
  in.next_generation();
  if (auto bar = in.app.state<transforms::RewriteCapsulePort>()) bar->end_rewrite_processing(false, 0);
  clear_undo();
  in.hide_window();
  release_slot(std::nullopt);
}

void TransformsService::clear_undo() {
  {
    std::lock_guard lock(inner_->undo_mutex);
    inner_->undo.reset();
  }
  std::lock_guard lock(inner_->practice_mutex);
  inner_->practice_undo.reset();
}

Result<void> TransformsService::undo(std::uint64_t session_id) {
  Inner& in = *inner_;
  in.hide_window();
  release_slot(session_id);
  std::optional<std::pair<std::uint64_t, std::string>> practice;
  {
    std::lock_guard lock(in.practice_mutex);
    practice = std::exchange(in.practice_undo, std::nullopt);
  }
  if (practice && practice->first == session_id) {
    (void)in.app.emit(kPracticeUndoEvent, {{"previous", practice->second}});
    return {};
  }
  std::optional<std::pair<std::uint64_t, context::TargetContext>> record;
  {
    std::lock_guard lock(in.undo_mutex);
    record = std::exchange(in.undo, std::nullopt);
  }
  if (!record || record->first != session_id) return fail(kStaleSession);
  if (!delivery::undo_in_target(record->second)) return fail(kUndoFailed);
  return {};
}

std::uint64_t TransformsService::begin_practice_processing() {
  const std::uint64_t session_id = inner_->next_generation();
  if (auto bar = inner_->app.state<transforms::RewriteCapsulePort>()) (void)bar->show_rewrite_processing(session_id);
  return session_id;
}

void TransformsService::end_practice_processing(std::uint64_t session_id) {
  end_rewrite_processing(inner_->app, session_id);
}

Result<void> TransformsService::present_practice_success(std::string previous, std::uint64_t session_id) {
  Inner& in = *inner_;
  if (auto signed_in = in.session.require_signed_in(); !signed_in) {
    auto token = in.session.saved_refresh_token();
    if (!token || !*token) {
      end_practice_processing(session_id);
      return fail(std::move(signed_in.error()));
    }
    log::warn(kTarget, "practice rewrite toast: session verify lagged; continuing with saved session");
  }
  {
    std::lock_guard lock(in.undo_mutex);
    in.undo.reset();
  }
  {
    std::lock_guard lock(in.practice_mutex);
    in.practice_undo.emplace(session_id, std::move(previous));
  }
  (void)toast_window();
  // A failed show ends the processing capsule through the guard it was given.
  return show_toast(session_id, ToastKind::Done, std::nullopt, kDoneDuration, RewriteCapsule(in.app, session_id));
}

Result<void> TransformsService::present_assistant_insert(const context::TargetContext& target) {
  Inner& in = *inner_;
  const std::uint64_t session_id = in.next_generation();
  in.store_undo(session_id, target);
  {
    std::lock_guard lock(in.practice_mutex);
    in.practice_undo.reset();
  }
  return show_toast(session_id, ToastKind::Done, std::nullopt, kDoneDuration, std::nullopt);
}

void cancel_in_flight(const shell::App& app) {
  auto service = app.state<TransformsService>();
  if (!service) return;
  service->inner_->next_generation();
  log::info(kTarget, "rewrite cancelled by a new dictation");
}

}  // namespace parlino::transforms
