// The answer card: its window, the snapshot it shows and the events it receives.
#include <future>

#include "assistant/assistant.h"
#include "core/log.h"
#include "core/runtime.h"
#include "quick_dock/card_anchor.h"
#include "transforms/rewrite_capsule.h"

namespace parlino::assistant {
namespace {

constexpr std::string_view kShellSilentText = "the desktop shell did not answer the window request";

// The one overlay that takes the focus: Escape closes it and its text can be selected and copied.
shell::WindowOptions card_window_options() {
  auto w = shell::overlay_window_options(std::string(kCardLabel), "/answer-card.html", "Parlino", {kCardWidth, kCardHeight});
  w.focusable = true;
  w.drag_drop = false;
  return w;
}

nlohmann::json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Holds the service for the delay, then closes a card the page left open.
rt::Task<void> close_after_escape(std::shared_ptr<Assistant> service) {
  co_await rt::sleep(kEscapeCloseDelay);
  bool visible = false;
  (void)on_shell_thread(service->app(), [app = service->app(), &visible]() -> Result<void> {
    if (auto card = app.window(kCardLabel)) visible = card->is_visible().value_or(false);
    return {};
  });
  if (!visible) co_return;
  if (auto closed = service->close_current(); !closed)
    log::warn(kTarget, "failed to close the answer card on Escape", {{"error", closed.error().message()}});
}

}  // namespace

Result<void> on_shell_thread(const shell::App& app, std::move_only_function<Result<void>()> work) {
  if (app.is_main_thread()) return work();
  auto answer = std::make_shared<std::promise<Result<void>>>();
  auto future = answer->get_future();
  if (!app.post([answer, work = std::move(work)]() mutable { answer->set_value(work()); }))
    return fail(kShellSilentText);
  if (future.wait_for(kShellWait) != std::future_status::ready) return fail(kShellSilentText);
  return future.get();
}

Result<shell::Window> Assistant::ensure_card() const {
  if (auto card = app_.window(kCardLabel)) return *card;
  std::optional<shell::Window> created;
  auto made = on_shell_thread(app_, [app = app_, &created]() -> Result<void> {
    if (auto card = app.window(kCardLabel)) {
      created = *card;
      return {};
    }
    created = PARLINO_TRY(app.create_window(card_window_options()));
    (void)created->set_background_color(shell::Rgba{0, 0, 0, 0});
    return {};
  });
  if (!made || !created) return fail(made ? Error(kCardCreateFailed) : Error::with_cause(std::string(kCardCreateFailed), std::move(made.error())));
  return *created;
}

bool Assistant::main_window_focused() const {
  bool focused = false;
  (void)on_shell_thread(app_, [app = app_, &focused]() -> Result<void> {
    if (auto main = app.window("main")) focused = main->is_focused().value_or(false);
    return {};
  });
  return focused;
}

Result<bool> Assistant::place_hidden_card(shell::Window card) const {
  bool placed = false;
  PARLINO_TRY(on_shell_thread(app_, [this, &card, &placed]() -> Result<void> {
    if (card.is_visible().value_or(false)) return {};
    PARLINO_TRY(quick_dock::card_anchor::place(app_, card, kCardWidth, kCardHeight));
    placed = true;
    return {};
  }));
  if (placed) end_organizing(std::nullopt);
  return placed;
}

Result<void> Assistant::show_focused(shell::Window card, bool announce) const {
  PARLINO_TRY(on_shell_thread(app_, [&card]() -> Result<void> {
    PARLINO_TRY(card.show());
    return card.focus();
  }));
  if (announce) (void)app_.emit(kCapsuleCardOpenEvent, nullptr);
  return {};
}

Result<void> Assistant::show_request_card(std::uint64_t operation_revision) {
  const auto failed = [&](Error error) -> Result<void> {
    std::lock_guard lock(runtime_mutex_);
    if (runtime_.onboarding_card_revision == operation_revision) {
      runtime_.onboarding_card_revision.reset();
      runtime_.onboarding_main_focused = false;
    }
    return fail(std::move(error));
  };
  auto card = ensure_card();
  if (!card) return failed(std::move(card.error()));
  auto placed = place_hidden_card(*card);
  if (!placed) return failed(std::move(placed.error()));
  const bool main_focused = main_window_focused();
  {
    std::lock_guard lock(runtime_mutex_);
    if (runtime_.operation_revision != operation_revision) return {};
    std::lock_guard run_lock(run_id_mutex_);
    if (run_id_) {
      runtime_.onboarding_card_revision = operation_revision;
      runtime_.onboarding_main_focused = main_focused;
    }
  }
  if (auto shown = show_focused(*card, *placed); !shown) return failed(std::move(shown.error()));
  return {};
}

Result<void> Assistant::close_current() {
  bool cancelled = false;
  {
    std::lock_guard lock(runtime_mutex_);
    if (runtime_.submitting) {
      cancel_submission(runtime_);
      runtime_.status = std::string(kCancelled);
      cancelled = true;
    }
    runtime_.onboarding_card_revision.reset();
    runtime_.onboarding_main_focused = false;
  }
  if (cancelled) (void)emit_state();
  if (!app_.window(kCardLabel)) return {};
  auto hidden = on_shell_thread(app_, [app = app_]() -> Result<void> {
    if (auto card = app.window(kCardLabel)) return card->hide();
    return {};
  });
  if (!hidden) return fail(Error::with_cause(std::string(kCardCloseFailed), std::move(hidden.error())));
  return {};
}

void Assistant::close_on_escape() {
  if (!app_.window(kCardLabel)) return;
  bool visible = false;
  (void)on_shell_thread(app_, [app = app_, &visible]() -> Result<void> {
    if (auto card = app.window(kCardLabel)) visible = card->is_visible().value_or(false);
    return {};
  });
  if (!visible) return;
  if (app_.emit(kCapsuleCardCloseEvent, nullptr)) {
    (void)rt::spawn(close_after_escape(shared_from_this()));
    return;
  }
  if (auto closed = close_current(); !closed)
    log::warn(kTarget, "failed to close the answer card on Escape", {{"error", closed.error().message()}});
}

Result<nlohmann::json> Assistant::snapshot() const {
  std::lock_guard lock(runtime_mutex_);
  std::lock_guard run_lock(run_id_mutex_);
  const AssistantRuntime& r = runtime_;
  nlohmann::json sources = nlohmann::json::array();
  for (const auto& source : r.sources)
    sources.push_back(nlohmann::json{{"index", source.index},
                                     {"title", source.title},
                                     {"url", source.url},
                                     {"site_name", source.site_name},
                                     {"snippet", source.snippet},
                                     {"icon", source.icon},
                                     {"published_at", optional_json(source.published_at)}});
  nlohmann::json error = nullptr;
  if (r.error) error = *r.error;
  return nlohmann::json{{"account_revision", session_.account_revision()},
                        {"answer", r.answer},
                        {"delivery", optional_json(r.delivery)},
                        {"error", std::move(error)},
                        {"generation", r.generation},
                        {"listening", r.listening},
                        {"operation_revision", r.operation_revision},
                        {"question", r.question},
                        {"reasoning", ""},
                        {"run_id", optional_json(run_id_)},
                        {"search_status", optional_json(r.search_status)},
                        {"selection", r.selection ? nlohmann::json(r.selection->text) : nlohmann::json(nullptr)},
                        {"sources", std::move(sources)},
                        {"status", r.status},
                        {"steps", nlohmann::json::array()},
                        {"submitting", r.submitting},
                        {"thinking", false},
                        {"thinking_ms", nullptr}};
}

Result<void> Assistant::emit_state() const {
  nlohmann::json state = PARLINO_TRY(snapshot());
  if (state["run_id"].is_string() && !state["run_id"].get<std::string>().empty())
    (void)app_.emit(kPracticeStateEvent, state);
  return emit(kCardStateEvent, state);
}

Result<void> Assistant::emit(std::string_view event, const nlohmann::json& payload) const {
  if (!app_.window(kCardLabel)) return {};
  if (auto sent = app_.emit_to(kCardLabel, event, payload); !sent)
    return fail(Error::with_cause(std::string(kCardUpdateFailed), std::move(sent.error())));
  return {};
}

}  // namespace parlino::assistant
