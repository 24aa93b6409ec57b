// Keyboard input while a finish is in progress: no new recording starts, entries see the busy
// notice, Escape abandons the finish, Return still counts for post-insert learning.
#include "context/cleanup_epoch.h"
#include "core/log.h"
#include "failure/prompt.h"
#include "session/controller.h"

namespace parlino::session {

namespace {

constexpr std::string_view kBusyNotice = "capsuleNotice.hintBusy";

// Consume and ConsumeWithNotice both record the press token and differ only in the notice. Notice
// shows the busy hint without recording a press.
enum class WhileFinishing : std::uint8_t { Ignore, Consume, ConsumeWithNotice, Notice, Abandon, Enter };

// A default `at` means the event carried no time, and the handler then takes the current one. A
// press_token of 0 changes nothing, because it is merged with std::max.
struct FinishingInput {
  std::string name;
  keyboard::Instant at{};
  WhileFinishing handling = WhileFinishing::Ignore;
  std::uint64_t press_token = 0;
};

std::string event_name(platform::hotkey::ShortcutKind kind, std::string_view phase) {
  return std::string(platform::hotkey::shortcut_kind_name(kind)) + "_" + std::string(phase);
}

// Only the two key-down events carry a family id as press token. Releases are ignored, as are
// Return with Shift and event types not named here, which are logged as binding_hold.
FinishingInput classify(const keyboard::KeyboardEvent& event) {
  using W = WhileFinishing;
  return std::visit(
      [](const auto& e) -> FinishingInput {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, keyboard::Resolved>)
          return {event_name(e.decision.kind, "down"), e.decision.at, W::Consume, e.decision.family_id};
        else if constexpr (std::is_same_v<E, keyboard::Pressed>)
          return {event_name(e.kind, "down"), e.at, W::ConsumeWithNotice, e.family_id};
        else if constexpr (std::is_same_v<E, keyboard::Released>)
          return {event_name(e.kind, "up"), e.at, W::Ignore, 0};
        else if constexpr (std::is_same_v<E, keyboard::WebViewPressCancelled>)
          return {"webview_press_cancelled", keyboard::Instant{}, W::Ignore, 0};
        else if constexpr (std::is_same_v<E, keyboard::DictationClick>)
          return {"dictation_click", e.at, W::Notice, 0};
        else if constexpr (std::is_same_v<E, keyboard::QuickDockClick>)
          return {"quick_dock_click", e.at, W::Notice, 0};
        else if constexpr (std::is_same_v<E, keyboard::VoiceDown>)
          return {"voice_down", e.at, W::Notice, 0};
        else if constexpr (std::is_same_v<E, keyboard::VoiceUp>)
          return {"voice_up", e.at, W::Ignore, 0};
        else if constexpr (std::is_same_v<E, keyboard::AssistantDown>)
          return {"assistant_down", e.at, W::Notice, 0};
        else if constexpr (std::is_same_v<E, keyboard::EscapePressed>)
          return {"escape", e.at, W::Abandon, 0};
        else if constexpr (std::is_same_v<E, keyboard::EnterPressed>)
          return {"enter", e.at, e.shift ? W::Ignore : W::Enter, 0};
        else if constexpr (std::is_same_v<E, keyboard::ChordConflict>)
          return {"combo_cancel", e.at, W::Ignore, 0};
        else
          return {"binding_hold", e.at, W::Ignore, 0};
      },
      event);
}

}  // namespace

// Only requests the end and does not wait for it. serve_while_finishing sees the flag at the top
// of its next pass and cancels the speech session, but still waits for the operation to end. Each
// call advances the cleanup epoch again, so the account checks call this only while no cancel is
// requested.
void SessionController::abandon_finish() {
  PARLINO_DCHECK_SEQUENCE(sequence_);
  context::cleanup::advance_cleanup_epoch();
  clear_recording_attempt();
  voice_finishing_->request_cancel();
  voice_bar_->hide();
}

void SessionController::handle_finishing_keyboard_event(const keyboard::KeyboardEvent& event, std::string_view source) {
  // A forced update takes precedence over the key: the finish is abandoned and the event is
  // neither classified nor logged.
  if (forced_update_engaged_now()) {
    abandon_finish();
    return;
  }
  const auto input = classify(event);
  const Instant at = input.at == keyboard::Instant{} ? rt::Clock::now() : from_keyboard(input.at);
  log_keyboard_entry(input.name, source, at, "ignored", "finishing");
  switch (input.handling) {
    case WhileFinishing::Ignore: break;
    // The maximum keeps the mark from moving back when events come out of order: with 7 recorded,
    // a press of 5 leaves it at 7.
    case WhileFinishing::Consume: last_finalized_press_ = std::max(last_finalized_press_, input.press_token); break;
    case WhileFinishing::ConsumeWithNotice:
      last_finalized_press_ = std::max(last_finalized_press_, input.press_token);
      voice_bar_->set_notice(kBusyNotice);
      break;
    case WhileFinishing::Notice: voice_bar_->set_notice(kBusyNotice); break;
    case WhileFinishing::Abandon: abandon_finish(); break;
    case WhileFinishing::Enter: keyboard_->signal_enter(); break;
  }
}

// The assistant run gets a message either way, and the prompt's `show` decides the rest. Without
// it the voice bar shows the failure and this returns early. With it the run gets the prompt's
// body, the retry is dropped and the voice bar is hidden.
void SessionController::present_pipeline_failure(VoiceFailure kind, std::string_view stage, bool translating,
                                                 std::string_view kept, std::uint64_t run_id) {
  PARLINO_DCHECK_SEQUENCE(sequence_);
  const auto prompt = failure::prompt(net::FailureDiagnostic{}, kind, failure::client_stage(translating, stage), kept);
  assistant_->voice_error(run_id, prompt.show ? prompt.body() : failure::message_descriptor(kind, stage));
  if (!prompt.show) {
    show_voice_failure(kind);
    return;
  }
  // The attempt and the voice bar's retry task are cleared together, so that neither side offers a
  // retry the other no longer holds.
  retry_attempt_.reset();
  voice_bar_->set_retry_recording_task(std::nullopt);
  log::info(kTarget, "diagnosed voice failure kept in history without a capsule card",
            {{"operation", "voice_failure_presentation"},
             {"failure", failure::code(kind)},
             {"stage", stage},
             {"outcome", "silent"}});
  voice_bar_->hide();
}

}  // namespace parlino::session
