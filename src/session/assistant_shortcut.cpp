// The assistant shortcut: a new assistant question, a dictation of the same press turned into one,
// or the stop of a hands-free question; the selection of the focused application is read on the
// blocking pool while the user already speaks. Also the selection an assistant practice asks the
// onboarding page for.
#include <unistd.h>

#include <chrono>

#include "context/selection.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "session/controller.h"

namespace parlino::session {

namespace {

constexpr std::string_view kAssistantEvent = "assistant_down";

// The first `limit` code points of a UTF-8 text; a sequence is never split.
std::string first_chars(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == limit) return text.substr(0, i);
    ++count;
  }
  return text;
}

}  // namespace

AssistantSelection resolve_assistant_selection(context::TargetCapture& targets, const context::TargetContext& target) {
  using Kind = context::SelectionCapture::Kind;
  using Capture = assistant::SelectionCapture;
  const auto started = std::chrono::steady_clock::now();
  auto read = targets.resolve_for_replacement(target);
  if (!targets.still_same(target)) read = context::SelectionCapture{Kind::TargetChanged, {}, {}};
  log::info(kTarget, "Assistant selection resolution completed",
            {{"operation", "assistant_selection"},
             {"selection_outcome", read.label()},
             {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                   started)
                                .count()}});
  switch (read.kind) {
    case Kind::Selected: {
      AssistantSelection out{Capture{Capture::Kind::Text, first_chars(read.text, kAssistantSelectionChars)}, {}};
      if (read.proof) out.replacement = assistant::SelectionReplacement{std::move(read.text), std::move(*read.proof)};
      return out;
    }
    case Kind::NoSelection: return {Capture{Capture::Kind::Empty, {}}, {}};
    case Kind::Unsupported: return {Capture{Capture::Kind::Unavailable, "unsupported"}, {}};
    case Kind::ProviderFailure: return {Capture{Capture::Kind::Unavailable, "provider-error"}, {}};
    case Kind::RejectedSensitive: return {Capture{Capture::Kind::Unavailable, "sensitive"}, {}};
    case Kind::TargetChanged: break;
  }
  return {Capture{Capture::Kind::Unavailable, "target-changed"}, {}};
}

void read_selection_in_background(std::shared_ptr<context::TargetCapture> targets, context::TargetContext target,
                                  std::optional<std::string> app_name,
                                  std::shared_ptr<assistant::AssistantService> assistant, std::uint64_t run_id) {
  auto resolved = resolve_assistant_selection(*targets, target);
  assistant->settle_selection(run_id, std::move(resolved.selection), std::move(app_name),
                              std::move(resolved.replacement));
}

rt::Task<void> SessionController::handle_assistant_hotkey(std::optional<ShortcutPress> press, Instant entry,
                                                          std::string_view source) {
  PARLINO_DCHECK_SEQUENCE(sequence_);
  bool conversion = false;
  if (!active_) {
    if (!authorize_recording_entry(entry)) co_return;
  } else if (active_->is_assistant()) {
    if (!active_->hands_free) {
      log_keyboard_entry(kAssistantEvent, source, entry, "ignored", "already_recording");
      co_return;
    }
    log_keyboard_entry(kAssistantEvent, source, entry, "accepted", "stop_recording");
    co_await finish_active("assistant_shortcut", false);
    co_return;
  } else if (active_->pending_asr_start && press && active_->shortcut_press &&
             active_->shortcut_press->family_id == press->family_id) {
    conversion = true;
  } else {
    log_keyboard_entry(kAssistantEvent, source, entry, "ignored", "mode_locked");
    co_return;
  }
  auto cancel_converted = [&](std::string_view reason) {
    if (conversion && active_) cancel_active_session(reason);
  };

  std::optional<std::string> practice_selection;
  if (auto practice = onboarding_->active_target();
      practice && practice->requires_selection && onboarding_->is_target_current(*practice)) {
    auto selected = co_await onboarding_assistant_selection(*practice);
    if (selected.kind == PracticeSelection::Kind::Failed) {
      cancel_converted("onboarding_selection_required");
      log_keyboard_entry(kAssistantEvent, source, entry, "rejected", "onboarding_selection_required");
      co_return;
    }
    if (selected.kind == PracticeSelection::Kind::Selected) practice_selection = std::move(selected.text);
  }

  std::optional<context::TargetContext> target;
  if (!conversion) {
    if (auto captured = target_capture_->capture()) target = std::move(*captured);
  } else if (active_) {
    target = active_->target;
  }
  bool own_application = false;
  std::optional<std::string> app_name;
  std::optional<context::TargetContext> insert_target;
  if (target) {
    own_application = target->pid == static_cast<std::uint32_t>(::getpid());
    if (!own_application) {
      app_name = target->app_name();
      if (delivery_->target_allows_auto_insert(*target)) insert_target = target;
    }
  }

  using Capture = assistant::SelectionCapture;
  Result<std::uint64_t> opened = fail("assistant card not opened");
  if (practice_selection) {
    opened = assistant_->open_and_begin_voice(Capture{Capture::Kind::Text, *practice_selection}, "Parlino",
                                              std::nullopt, std::nullopt);
  } else if (target && !own_application) {
    opened = assistant_->open_and_begin_voice_awaiting_selection(insert_target);
    if (opened)
      (void)rt::spawn(rt::spawn_blocking([targets = target_capture_, read_target = *target, app_name,
                                          assistant = assistant_, run_id = *opened]() mutable {
        read_selection_in_background(std::move(targets), std::move(read_target), std::move(app_name),
                                     std::move(assistant), run_id);
      }));
  } else {
    opened = assistant_->open_and_begin_voice(Capture{own_application ? Capture::Kind::Empty : Capture::Kind::NotCaptured, {}},
                                              std::nullopt, std::nullopt, std::nullopt);
  }
  if (!opened) {
    cancel_converted("assistant_conversion_failure");
    log_keyboard_entry(kAssistantEvent, source, entry, "rejected", "assistant_open_failed");
    log::error(kTarget, "failed to open Assistant Window", {{"error", opened.error().message()}});
    co_return;
  }
  const std::uint64_t run_id = *opened;

  if (conversion) {
    Result<void> updated = fail("no recording to convert");
    if (active_ && active_->shortcut_press)
      updated = update_pending_destination(AssistantRun{run_id}, std::nullopt, false, *active_->shortcut_press);
    if (!updated) {
      const auto kind = failure::from_error(updated.error(), VoiceFailure::Unknown);
      assistant_->voice_error(run_id, failure::message_descriptor(kind, "record"));
      cancel_converted("assistant_conversion_failure");
      report_start_failure(updated.error());
      co_return;
    }
    log_keyboard_entry(kAssistantEvent, source, entry, "accepted", "assistant_resolved_before_asr");
    co_return;
  }
  if (own_application) target.reset();
  if (auto started = co_await start_session_for(entry, AssistantRun{run_id}, std::move(target), "assistant_shortcut", press);
      !started) {
    log::error(kTarget, "failed to start Assistant voice session", {{"error", started.error().message()}});
    const auto kind = failure::from_error(started.error(), VoiceFailure::Unknown);
    assistant_->voice_error(run_id, locale::LocalizedMessage(failure::message_descriptor(kind, "record").id()));
    report_start_failure(started.error());
  }
}

rt::Task<PracticeSelection> SessionController::onboarding_assistant_selection(onboarding::PracticeTarget target) {
  if (!target.requires_selection) co_return PracticeSelection{};
  const std::string request_id = Uuid::new_v4().to_string();
  auto [reply_tx, reply_rx] = rt::oneshot<std::optional<std::string>>();
  std::optional<std::string> text;
  if (onboarding_->begin_selection_request(target, request_id, std::move(reply_tx))) {
    const bool asked = app_ && app_->emit_to("main", kOnboardingSelectionRequestEvent,
                                             nlohmann::json{{"run_id", target.run_id}, {"request_id", request_id}});
    if (asked) {
      // The page's answer: none in time, a dropped request, or an optional text.
      auto answer = co_await rt::timeout(kPracticeSelectionWait, reply_rx.recv());
      if (answer && answer->has_value()) text = std::move(answer->value());
    }
    onboarding_->end_selection_request(request_id);
  }
  const bool current = onboarding_->is_target_current(target);
  if (!text || !current) {
    if (current)
      onboarding_->publish(target, std::nullopt, "failed", std::nullopt, locale::LocalizedMessage(std::string(kAssistantNeedSelection)));
    co_return PracticeSelection{PracticeSelection::Kind::Failed, {}};
  }
  co_return PracticeSelection{PracticeSelection::Kind::Selected, std::move(*text)};
}

}  // namespace parlino::session
