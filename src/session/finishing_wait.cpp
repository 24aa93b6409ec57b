// The wait of a stop that finishes on the controller task: one operation awaited while the
// controller's input is served with the finishing rules, and the drain of what is still queued.
#include "core/log.h"
#include "core/ready_set.h"
#include "core/runtime.h"
#include "session/controller.h"

namespace parlino::session {

using namespace std::chrono_literals;

namespace {

// Sign-out, an account change or a forced update sends no message to this wait, so the tick bounds
// how long they go unnoticed when no input arrives: about a quarter of a second.
constexpr auto kFinishingTick = 250ms;

// The sources of one pass, in the order they are tried from the random start.
struct WaitSource {
  // kCount is both the modulus and the limit of the random start, so it must stay last. A new
  // source needs a value before it, a case in poll, a branch in serve_while_finishing and, if it
  // is a channel, an entry in watch_input.
  enum : std::size_t {
    kOperation = 0,
    kTick,
    kEngineKeys,
    kPageKeys,
    kVoiceBar,
    kAssistant,
    kOnboarding,
    kMicrophone,
    kSpeech,
    kCount,
  };
};

using WaitPayload = std::variant<std::monostate, keyboard::KeyboardEvent, voice_bar::VoiceBarAction,
                                 assistant::AssistantAction, onboarding::OnboardingAction,
                                 audio::microphone_test::AudioControl, asr::parlino::SessionAsrEvent>;

// `source` tells which alternative `payload` holds, and the two must agree, since std::get throws
// on a mismatch. The operation and the tick carry std::monostate.
struct Ready {
  std::size_t source = WaitSource::kOperation;
  WaitPayload payload;
};

bool is_cancel(const voice_bar::VoiceBarAction& action) {
  return std::holds_alternative<voice_bar::action::Cancel>(action);
}

}  // namespace

// Holds references only, so the controller and the operation's receiver must outlive it. In
// serve_while_finishing the receiver is a parameter kept in the coroutine frame.
struct SessionController::FinishingWait {
  SessionController& c;
  rt::Receiver<std::monostate>& operation;
  rt::Interval tick{kFinishingTick};

  // Never suspends. A message returned from here has already left its channel, so the caller must
  // handle it or it is lost.
  std::optional<Ready> poll(std::size_t source, Instant now) {
    auto take = [source]<class T>(rt::Receiver<T>& rx) -> std::optional<Ready> {
      if (auto v = rx.try_recv()) return Ready{source, WaitPayload(std::move(*v))};
      return std::nullopt;
    };
    switch (source) {
      case WaitSource::kOperation:
        // An operation whose task ended without its signal is done all the same.
        if (operation.try_recv() || operation.ended()) return Ready{WaitSource::kOperation, std::monostate{}};
        return std::nullopt;
      case WaitSource::kTick:
        // Reports that the tick is due without taking it; serve_while_finishing does that when it
        // handles the tick.
        if (now >= tick.next()) return Ready{WaitSource::kTick, std::monostate{}};
        return std::nullopt;
      case WaitSource::kEngineKeys: return take(c.keyboard_events_);
      case WaitSource::kPageKeys: return take(c.ui_keyboard_events_);
      case WaitSource::kVoiceBar: return take(c.voice_bar_actions_);
      case WaitSource::kAssistant: return take(c.assistant_actions_);
      case WaitSource::kOnboarding: return take(c.onboarding_actions_);
      case WaitSource::kMicrophone: return take(c.audio_controls_);
      case WaitSource::kSpeech: return take(c.asr_events_);
    }
    return std::nullopt;
  }

  // Waits until a channel has a message or ends, or the tick is due; the poll then takes it.
  rt::Task<void> wait() {
    // Built anew for each wait from the operation and the controller's own channels. The deadline
    // is the next tick, so the wait ends even when the channels stay silent.
    rt::ReadySet channels;
    channels.add(operation);
    c.watch_input(channels);
    co_await channels.wait(tick.next());
  }

  // The first ready source, tried from a random start; channels that have ended are skipped.
  rt::Task<Ready> select() {
    for (;;) {
      // The random start keeps a busy channel from always being served ahead of the others. With 9
      // sources and a start of 7, the order is microphone, speech, operation, tick, then engine
      // keys up to onboarding. Input may therefore be served before an operation that is already
      // done.
      const std::size_t start = std::uniform_int_distribution<std::size_t>(0, WaitSource::kCount - 1)(c.random_);
      const Instant now = rt::Clock::now();
      for (std::size_t i = 0; i < WaitSource::kCount; ++i)
        if (auto ready = poll((start + i) % WaitSource::kCount, now)) co_return std::move(*ready);
      co_await wait();
    }
  }
};

// A finish without a recorded revision counts as unchanged. With 4 recorded and 5 current, the
// account has changed.
bool SessionController::finish_account_changed() {
  const auto& revision = voice_finishing_->record().account_revision;
  return revision && *revision != auth_.account_revision();
}

// Runs until the operation signals or its channel ends. A cancel does not leave the loop; it only
// makes the operation's end come sooner, where a cancellation was given. `key` is the task whose
// speech events may change the voice bar.
rt::Task<void> SessionController::serve_while_finishing(std::string key, rt::Receiver<std::monostate> operation,
                                                        std::shared_ptr<asr::SessionCancellation> cancellation) {
  auto entry = co_await enter_wait();
  FinishingWait wait{*this, operation};
  for (;;) {
    // The exchange empties the pointer, so the speech session is cancelled once although the flag
    // stays set on later passes. Checking before the select lets an abandon from any branch below
    // take effect before the next wait.
    if (voice_finishing_->record().cancel_requested && cancellation) std::exchange(cancellation, nullptr)->cancel();
    Ready ready = co_await wait.select();
    switch (ready.source) {
      // What is queued by now arrived during the finish and is still answered by its rules. Left
      // in the channels, it would reach their next reader as fresh input.
      case WaitSource::kOperation: drain_finishing_input(); co_return;
      case WaitSource::kTick: {
        (void)wait.tick.take_due(rt::Clock::now());
        if (forced_update_engaged_now()) abandon_finish();
        sync_keyboard_diagnostic_account(auth_, *keyboard_, diagnostic_account_);
        const bool signed_in = static_cast<bool>(auth_.require_signed_in());
        const bool account_changed = finish_account_changed();
        // Signed out stays true on every later tick, so without the cancel_requested test the
        // finish would be abandoned again each time. The test also skips this when the forced
        // update above has just abandoned it.
        if ((!signed_in || account_changed) && !voice_finishing_->record().cancel_requested) abandon_finish();
        break;
      }
      case WaitSource::kEngineKeys:
        handle_finishing_keyboard_event(std::get<keyboard::KeyboardEvent>(ready.payload), "keyboard_channel");
        break;
      case WaitSource::kPageKeys:
        handle_finishing_keyboard_event(std::get<keyboard::KeyboardEvent>(ready.payload), "ui_channel");
        break;
      case WaitSource::kVoiceBar:
        if (is_cancel(std::get<voice_bar::VoiceBarAction>(ready.payload))) abandon_finish();
        break;
      case WaitSource::kAssistant: handle_finishing_assistant_action(std::get<assistant::AssistantAction>(ready.payload)); break;
      case WaitSource::kOnboarding: {
        auto& action = std::get<onboarding::OnboardingAction>(ready.payload);
        // A practice cannot start during a finish, so its target is told "failed" at once, and an
        // idle query is answered with false. Other onboarding actions are dropped.
        if (auto* start = std::get_if<onboarding::action::StartPractice>(&action))
          onboarding_->publish(start->target, std::nullopt, "failed", std::nullopt, locale::LocalizedMessage(std::string(kPreviousProcessing)));
        else if (auto* query = std::get_if<onboarding::action::IdleQuery>(&action); query && query->reply)
          (void)query->reply->send(false);
        break;
      }
      case WaitSource::kMicrophone:
        (void)handle_audio_control(std::get<audio::microphone_test::AudioControl>(std::move(ready.payload)), true);
        break;
      case WaitSource::kSpeech: {
        const auto& message = std::get<asr::parlino::SessionAsrEvent>(ready.payload);
        // Events of another task are dropped, as are those arriving after a cancel, a sign-out or
        // an account change. Otherwise a late event could bring back the processing view that
        // abandon_finish has hidden.
        if (message.task_id != key || !auth_.require_signed_in() || voice_finishing_->record().cancel_requested ||
            finish_account_changed())
          break;
        using namespace asr::parlino::event;
        const auto& event = message.event;
        if (auto* trouble = std::get_if<ConnectionNotice>(&event)) {
          voice_bar_->show_processing_view(kViewRecovering, std::nullopt);
          voice_bar_->show_connection_status(trouble->message);
        } else if (std::holds_alternative<Processing>(event) || std::holds_alternative<Completed>(event) ||
                   std::holds_alternative<RawComplete>(event)) {
          // The mode comes from the finish's record, fixed for this recording, and picks the
          // translating or the cleaning view.
          const bool translating = is_translating(voice_finishing_->record().output_mode);
          voice_bar_->show_processing_view(translating ? kViewTranslating : kViewCleaning,
                                           std::nullopt);
        } else if (auto* snapshot = std::get_if<Snapshot>(&event)) {
          // A snapshot no longer changes the display here. Only its size in bytes is logged, not
          // the dictated text.
          log::info(kTarget, "finishing snapshot consumed",
                    {{"operation", "voice_display"},
                     {"task_id", message.task_id},
                     {"capture_stopped", true},
                     {"text_bytes", static_cast<std::uint64_t>(snapshot->text.size())}});
        }
        break;
      }
      default: break;
    }
  }
}

// Must list every channel that poll reads. One missing here would still be polled, but its
// messages would wake nothing and could lie until the next tick.
void SessionController::watch_input(rt::ReadySet& set) {
  set.add(keyboard_events_);
  set.add(ui_keyboard_events_);
  set.add(voice_bar_actions_);
  set.add(assistant_actions_);
  set.add(onboarding_actions_);
  set.add(audio_controls_);
  set.add(asr_events_);
}

// Empties the input queues without suspending. The account is checked first, so a cancel is
// already recorded when the queued input is handled. Speech events are left in their channel.
void SessionController::drain_finishing_input() {
  PARLINO_DCHECK_SEQUENCE(sequence_);
  const bool account_changed = finish_account_changed();
  if ((!auth_.require_signed_in() || account_changed) && !voice_finishing_->record().cancel_requested) abandon_finish();
  while (auto control = audio_controls_.try_recv()) (void)handle_audio_control(std::move(*control), true);
  while (auto event = keyboard_events_.try_recv()) handle_finishing_keyboard_event(*event, "keyboard_channel");
  while (auto event = ui_keyboard_events_.try_recv()) handle_finishing_keyboard_event(*event, "ui_channel");
  // Only a cancel counts here; other voice bar actions are taken out and dropped.
  while (auto action = voice_bar_actions_.try_recv())
    if (is_cancel(*action)) abandon_finish();
  while (auto action = assistant_actions_.try_recv()) handle_finishing_assistant_action(*action);
  while (auto action = onboarding_actions_.try_recv())
    if (auto* query = std::get_if<onboarding::action::IdleQuery>(&*action); query && query->reply)
      (void)query->reply->send(false);
}

// A new voice run is refused with an error, so it is not left without an answer. A cancel abandons
// the finish only if it names the run being finished: with run 3 finishing, a cancel of run 2 does
// nothing. A finish without an assistant run matches no cancel.
void SessionController::handle_finishing_assistant_action(const assistant::AssistantAction& action) {
  namespace aa = assistant::action;
  if (auto* start = std::get_if<aa::StartVoice>(&action)) {
    assistant_->voice_error(start->run_id, locale::LocalizedMessage(std::string(kPreviousProcessing)));
  } else if (auto* cancel = std::get_if<aa::CancelVoice>(&action)) {
    if (voice_finishing_->record().assistant_run == cancel->run_id) abandon_finish();
  }
}

}  // namespace parlino::session
