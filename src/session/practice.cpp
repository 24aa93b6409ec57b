// The onboarding practice in the controller: starting a practice recording, and the saved shortcuts
// and settings it reads. The store and the secret store are reached on the blocking pool.
#include "core/log.h"
#include "core/runtime.h"
#include "history/hotkeys.h"
#include "history/output_settings.h"
#include "session/controller.h"

namespace parlino::session {

namespace {

using onboarding::PracticeKind;

locale::LocalizedMessage failure_message(VoiceFailure kind) { return failure::message_descriptor(kind, "record"); }

// The saved shortcut of a practice kind as text. Blocks (the store).
std::optional<std::string> saved_hotkey(const history::HistoryStore& history, PracticeKind kind) {
  switch (kind) {
    case PracticeKind::Dictation: {
      auto text = history.voice_hotkey();
      return text ? std::optional(std::move(*text)) : std::nullopt;
    }
    case PracticeKind::Translation: {
      auto connection = history.connect();
      if (!connection) return std::nullopt;
      auto settings = history::output_settings::read(*connection);
      return settings ? std::optional(std::move(settings->translation_hotkey)) : std::nullopt;
    }
    case PracticeKind::Assistant: {
      auto text = history.assistant_hotkey();
      return text ? std::optional(std::move(*text)) : std::nullopt;
    }
    case PracticeKind::Transforms: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// The secret store is read on the blocking pool.
rt::Task<bool> SessionController::refresh_token_saved() {
  auto read = [auth = auth_] {
    auto saved = auth.saved_refresh_token();
    return saved && saved->has_value();
  };
  co_return co_await rt::spawn_blocking(std::move(read));
}

rt::Task<std::optional<std::string>> SessionController::prepare_configured_hotkey(PracticeKind kind) {
  auto read = [history = history_, kind] { return saved_hotkey(history, kind); };
  co_return co_await rt::spawn_blocking(std::move(read));
}

rt::Task<Result<std::pair<OutputSelection, bool>>> SessionController::practice_selection(
    onboarding::PracticeTarget target) {
  Result<output_mode::OutputSettings> read_back = co_await read_output_settings();
  const auto settings = PARLINO_CO_TRY(std::move(read_back));
  OutputMode mode = OutputMode::SmartCleanup;
  if (target.kind == PracticeKind::Translation)
    mode = settings.translation_shortcut_cleanup_enabled ? OutputMode::CleanupTranslate : OutputMode::RawTranslate;
  else if (target.kind == PracticeKind::Dictation)
    mode = settings.voice_cleanup_enabled ? OutputMode::SmartCleanup : OutputMode::Raw;
  auto selection = PARLINO_CO_TRY(OutputSelection::create(mode, target.target_language));
  selection.cleanup_profile = target.cleanup_profile;
  co_return std::pair{std::move(selection), target.kind == PracticeKind::Translation};
}

std::optional<onboarding::PracticeTarget> SessionController::practice_for_press(platform::hotkey::ShortcutKind family) {
  if (family != platform::hotkey::ShortcutKind::Voice && family != platform::hotkey::ShortcutKind::Translation)
    return std::nullopt;
  auto target = onboarding_->active_target();
  if (!target || target->phase != onboarding::PracticePhase::Practice || target->requires_selection ||
      practice_family(target->kind) != family || !onboarding_->is_target_current(*target))
    return std::nullopt;
  return target;
}

rt::Task<bool> SessionController::start_onboarding_recording(onboarding::PracticeTarget target, Instant entry,
                                                             std::optional<ShortcutPress> press) {
  const bool by_press = press.has_value();
  auto publish_failure = [&](locale::LocalizedMessage message) {
    onboarding_->publish(target, std::nullopt, "failed", std::nullopt, std::move(message));
  };
  if (!onboarding_->is_target_current(target)) co_return false;
  if (onboarding_->assistant_busy() || onboarding_->is_busy()) {
    publish_failure(locale::LocalizedMessage(std::string(kPreviousProcessing)));
    co_return false;
  }
  if (!authorize_recording_entry(entry)) co_return false;
  if (auto signed_in = auth_.require_signed_in(); !signed_in) {
    const auto kind = failure::from_error(signed_in.error(), VoiceFailure::ServiceUnavailable);
    publish_failure(failure_message(kind));
    if (!co_await refresh_token_saved()) report_start_failure(Error(signed_in.error()).context(kind));
    co_return false;
  }
  const bool assistant_practice = target.kind == PracticeKind::Assistant;
  std::string selection_text;
  if (assistant_practice) {
    auto selected = co_await onboarding_assistant_selection(target);
    if (selected.kind == PracticeSelection::Kind::Failed) co_return false;
    selection_text = std::move(selected.text);
  }
  onboarding_->record_shortcut(target, co_await prepare_configured_hotkey(target.kind));
  onboarding_->publish(target, std::nullopt, "recording", std::nullopt, std::nullopt);

  RecordingDestination destination = Dictation{};
  const auto practice_assistant = onboarding_->practice_assistant();
  if (assistant_practice) {
    using Capture = assistant::SelectionCapture;
    auto opened = practice_assistant
                      ? practice_assistant->open_and_begin_voice(Capture{Capture::Kind::Text, selection_text}, "Parlino",
                                                                 std::nullopt, std::nullopt)
                      : Result<std::uint64_t>(fail("the practice assistant is not available"));
    if (!opened) {
      const auto kind = failure::from_error(opened.error(), VoiceFailure::Unknown);
      publish_failure(failure_message(kind));
      // A sign-in that a saved session can renew shows no card.
      bool renewable = false;
      if (kind == VoiceFailure::SignInRequired) renewable = co_await refresh_token_saved();
      if (!renewable) voice_bar_->show_error(kind);
      co_return false;
    }
    destination = AssistantRun{*opened};
  }

  Result<void> started;
  if (auto selection = co_await practice_selection(target); !selection) {
    started = fail(std::move(selection.error()));
  } else {
    StartRequest request{.entry = entry,
                         .destination = destination,
                         .target = std::nullopt,
                         .reason = "onboarding",
                         .selection = std::move(*selection),
                         .practice_target = target,
                         .press = std::move(press)};
    started = co_await start_session_with_destination(std::move(request));
  }
  const bool running = started && active_;
  if (running) {
    onboarding_->set_dictation_busy(true);
    onboarding_->publish(target, active_->recording_id, "recording", std::nullopt, std::nullopt);
    if (!by_press) {
      active_->hands_free = true;
      show_hands_free_hint(active_->hotkey_display);
    }
  } else if (!started) {
    const auto kind = failure::from_error(started.error(), VoiceFailure::Unknown);
    publish_failure(failure_message(kind));
    // Only the row of the attempt this start allocated is closed; an earlier one stays for retry.
    const auto own_attempt = std::exchange(start_attempt_, std::nullopt);
    if (recording_attempt_ && own_attempt == recording_attempt_->recording_id) {
      RecordStartFailure record{durability_, recording_attempt_->recording_id, "Parlino onboarding", kind};
      co_await rt::spawn_blocking(std::move(record));
    }
    if (auto* run = std::get_if<AssistantRun>(&destination); run && practice_assistant)
      practice_assistant->voice_error(run->run_id, failure_message(kind));
    bool renewable = false;
    if (kind == VoiceFailure::SignInRequired) renewable = co_await refresh_token_saved();
    if (!renewable) voice_bar_->show_error(kind);
    recording_attempt_.reset();
    retry_attempt_.reset();
    voice_bar_->set_retry_recording_task(std::nullopt);
  }
  publish_recording_flags();
  co_return running;
}

}  // namespace parlino::session
