#include "assistant/assistant.h"

#include "auth/auth_manager.h"
#include "auth/session_state.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "failure/prompt.h"
#include "history/decoration.h"
#include "net/backend_error.h"
#include "transforms/rewrite_capsule.h"

namespace parlino::assistant {
namespace {

std::optional<std::string_view> captured_text(const SelectionCapture& selection) {
  if (selection.kind != SelectionCapture::Kind::Text) return std::nullopt;
  return selection.value;
}

}  // namespace

locale::UiError assistant_error_ref(const Error& error) {
  locale::UiError ui = locale::UiError::from_error(error, kActionFailedId);
  // The error itself, or the one directly under its outermost context.
  const net::BackendHttpError* http = nullptr;
  const auto links = error.links();
  for (std::size_t i = 0; i < links.size() && i < 2 && !http; ++i) http = links[i].get<net::BackendHttpError>();
  if (!http) return ui;
  if (http->code) ui.code = http->code;
  ui.status = http->status;
  if (http->diagnostic_id) ui.diagnostic_id = http->diagnostic_id;
  const auto prompt =
      failure::prompt(http->failure, failure::from_error(error, failure::VoiceFailure::Unknown), "assistant", "none");
  if (prompt.show) ui.message = prompt.body();
  return ui;
}

Assistant::Assistant(shell::App app, history::HistoryStore history, auth::SessionManager session,
                     rt::Sender<AssistantAction> actions)
    : app_(std::move(app)),
      history_(std::move(history)),
      session_(std::move(session)),
      action_sender_(std::move(actions)),
      selection_watch_(rt::watch<std::uint64_t>(0).first) {}

Assistant::Created Assistant::new_with_scope(shell::App app, history::HistoryStore history,
                                             auth::SessionManager session) {
  auto [sender, receiver] = rt::channel<AssistantAction>();
  auto service = std::make_shared<Assistant>(std::move(app), std::move(history), std::move(session), std::move(sender));
  return Created{std::move(service), std::move(receiver)};
}

std::optional<std::string> Assistant::run_id() const {
  std::lock_guard lock(run_id_mutex_);
  return run_id_;
}

Result<std::uint64_t> Assistant::begin(std::optional<QuestionSelection> selection,
                                       std::optional<context::TargetContext> target,
                                       std::optional<SelectionReplacement> replacement, bool selection_pending) {
  std::optional<std::string> old_parent;
  std::uint64_t generation;
  {
    std::lock_guard lock(runtime_mutex_);
    AssistantRuntime& r = runtime_;
    cancel_submission(r);
    generation = ++r.generation;
    r.listening = true;
    r.question_account_revision = session_.account_revision();
    r.has_selection = selection.has_value();
    r.selection = std::move(selection);
    r.target = std::move(target);
    r.replacement = std::move(replacement);
    r.selection_pending = selection_pending;
    r.thinking_ms.reset();
    r.parent_task_revision.reset();
    r.question.clear();
    r.answer.clear();
    r.answer_scalars = 0;
    r.sources.clear();
    r.delivery.reset();
    r.search_status.reset();
    r.error.reset();
    r.status = std::string(kListening);
    old_parent = std::exchange(r.parent_task_id, std::nullopt);
  }
  if (old_parent) schedule_abandon_task(std::move(*old_parent));
  if (auto card = ensure_card(); !card)
    log::warn(kTarget, "failed to prepare the answer card", {{"error", card.error().message()}});
  if (auto run = run_id(); run && !run->empty()) (void)emit_state();
  return generation;
}

Result<std::uint64_t> Assistant::open_and_begin_voice(SelectionCapture selection, std::optional<std::string> app_name,
                                                      std::optional<context::TargetContext> target,
                                                      std::optional<SelectionReplacement> replacement) {
  PARLINO_TRY(session_.require_signed_in());
  auto context = selection_context(captured_text(selection), app_name);
  if (!context) replacement.reset();
  return begin(std::move(context), std::move(target), std::move(replacement), false);
}

Result<std::uint64_t> Assistant::open_and_begin_voice_awaiting_selection(std::optional<context::TargetContext> target) {
  PARLINO_TRY(session_.require_signed_in());
  return begin(std::nullopt, std::move(target), std::nullopt, true);
}

std::optional<std::uint64_t> Assistant::begin_followup_voice_with_selection(std::optional<QuestionSelection> selection) {
  if (!session_.require_signed_in()) return std::nullopt;
  auto generation = begin(std::move(selection), std::nullopt, std::nullopt, false);
  if (!generation) return std::nullopt;
  return *generation;
}

std::optional<QuestionSelection> Assistant::question_selection(std::uint64_t run_id) const {
  std::lock_guard lock(runtime_mutex_);
  if (runtime_.generation != run_id || !runtime_.has_selection) return std::nullopt;
  return runtime_.selection;
}

void Assistant::settle_selection(std::uint64_t generation, SelectionCapture selection,
                                 std::optional<std::string> app_name, std::optional<SelectionReplacement> replacement) {
  {
    std::lock_guard lock(runtime_mutex_);
    AssistantRuntime& r = runtime_;
    if (r.generation == generation && r.selection_pending) {
      r.selection_pending = false;
      r.selection = selection_context(captured_text(selection), app_name);
      r.has_selection = r.selection.has_value();
      r.replacement = r.has_selection ? std::move(replacement) : std::nullopt;
    }
  }
  selection_watch_.send_if_modified([](std::uint64_t& bumps) {
    ++bumps;
    return true;
  });
}

rt::Task<void> Assistant::await_pending_selection(std::uint64_t generation) const {
  auto settled = selection_watch_.subscribe();
  for (;;) {
    {
      std::lock_guard lock(runtime_mutex_);
      if (runtime_.generation != generation || !runtime_.selection_pending) co_return;
    }
    if (!co_await settled.changed()) co_return;
  }
}

void Assistant::attach_voice_parent_task(std::uint64_t generation, const std::string& task_id) {
  const std::uint64_t revision = session_.account_revision();
  std::optional<std::string> previous;
  {
    std::lock_guard lock(runtime_mutex_);
    AssistantRuntime& r = runtime_;
    if (r.generation != generation || !r.listening) return;
    r.parent_task_revision = revision;
    previous = std::exchange(r.parent_task_id, task_id);
  }
  if (previous && *previous != task_id) schedule_abandon_task(std::move(*previous));
}

void Assistant::cancel_pending_voice(std::uint64_t generation) {
  std::lock_guard lock(runtime_mutex_);
  if (runtime_.generation != generation || !runtime_.listening) return;
  runtime_.listening = false;
  runtime_.status = std::string(kIdle);
}

bool Assistant::voice_generation_active(std::uint64_t generation) const {
  std::lock_guard lock(runtime_mutex_);
  return runtime_.generation == generation && runtime_.listening;
}

bool Assistant::is_busy() const {
  std::lock_guard lock(runtime_mutex_);
  return runtime_.listening || runtime_.submitting;
}

bool Assistant::finish_voice(std::uint64_t generation, bool cancelled, std::optional<std::string> text) {
  const std::uint64_t revision = session_.account_revision();
  const std::string_view trimmed = cancelled || !text ? std::string_view() : utf8::trim_whitespace(*text);
  std::optional<std::string> parent;
  {
    std::lock_guard lock(runtime_mutex_);
    AssistantRuntime& r = runtime_;
    if (r.generation != generation || !r.listening || r.question_account_revision != revision) return false;
    r.listening = false;
    if (trimmed.empty()) {
      r.status = std::string(kIdle);
      parent = std::exchange(r.parent_task_id, std::nullopt);
    } else {
      r.question = std::string(history::first_scalars(trimmed, kMaxQuestionScalars));
      r.status = std::string(kThinking);
    }
  }
  if (trimmed.empty()) {
    if (parent) schedule_abandon_task(std::move(*parent));
    (void)emit_state();
    return false;
  }
  (void)emit_state();
  (void)rt::spawn(submit(shared_from_this(), generation, revision));
  return true;
}

void Assistant::voice_error(std::uint64_t generation, const locale::LocalizedMessage& message) {
  std::optional<std::string> parent;
  {
    std::lock_guard lock(runtime_mutex_);
    AssistantRuntime& r = runtime_;
    if (r.generation != generation) return;
    r.listening = false;
    r.status = std::string(kError);
    r.error = locale::UiError{message, std::nullopt, std::nullopt, std::nullopt};
    parent = std::exchange(r.parent_task_id, std::nullopt);
  }
  if (parent) schedule_abandon_task(std::move(*parent));
  end_organizing(generation);
  (void)emit_state();
}

Result<void> Assistant::reset() {
  std::optional<std::string> parent;
  {
    std::lock_guard lock(runtime_mutex_);
    cancel_submission(runtime_);
    ++runtime_.generation;
    runtime_.listening = false;
    runtime_.status = std::string(kIdle);
    parent = std::exchange(runtime_.parent_task_id, std::nullopt);
  }
  if (parent) schedule_abandon_task(std::move(*parent));
  return {};
}

Result<nlohmann::json> Assistant::cancel() {
  {
    std::lock_guard lock(runtime_mutex_);
    cancel_submission(runtime_);
  }
  return snapshot();
}

Result<void> Assistant::set_onboarding_run(std::optional<std::string> run_id) {
  {
    std::lock_guard lock(run_id_mutex_);
    run_id_ = std::move(run_id);
  }
  return reset();
}

Result<void> Assistant::abandon_scope() {
  bool shown_for_practice;
  {
    std::lock_guard lock(runtime_mutex_);
    shown_for_practice = runtime_.onboarding_card_revision.has_value();
  }
  {
    std::lock_guard lock(run_id_mutex_);
    run_id_.reset();
  }
  PARLINO_TRY(reset());
  if (!shown_for_practice || !app_.window(kCardLabel)) return {};
  return on_shell_thread(app_, [app = app_]() -> Result<void> {
    if (auto card = app.window(kCardLabel)) return card->hide();
    return {};
  });
}

bool Assistant::accepts_onboarding_card_focus(std::string_view run_id) {
  {
    std::lock_guard lock(runtime_mutex_);
    std::lock_guard run_lock(run_id_mutex_);
    if (runtime_.onboarding_card_revision != runtime_.operation_revision || run_id_ != run_id) return false;
    if (std::exchange(runtime_.onboarding_main_focused, false)) return true;
  }
  bool focused = false;
  (void)on_shell_thread(app_, [app = app_, &focused]() -> Result<void> {
    if (auto card = app.window(kCardLabel)) focused = card->is_focused().value_or(false);
    return {};
  });
  return focused;
}

void Assistant::schedule_abandon_task(std::string task_id) const {
  auto layer = session_.state()->request_layer();
  if (!layer) return;
  (void)rt::spawn([](std::shared_ptr<auth::AuthManager> account, std::string id) -> rt::Task<void> {
    (void)co_await account->abandon_task(std::move(id));
  }(std::move(layer), std::move(task_id)));
}

void Assistant::end_organizing(std::optional<std::uint64_t> generation) const {
  if (auto bar = app_.state<transforms::RewriteCapsulePort>()) bar->end_rewrite_processing(generation.has_value(), generation.value_or(0));
}

}  // namespace parlino::assistant
