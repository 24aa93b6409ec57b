// The wait of a practice finish: one operation awaited while the controller's input is served, so
// that the practice can be cancelled and the voice bar follows the speech task.
#include "core/ready_set.h"
#include "core/runtime.h"
#include "session/controller.h"

namespace parlino::session {

using namespace std::chrono_literals;

namespace {

// The longest sleep between two looks at still_wanted: a target that stops being current without
// sending any message is noticed after about 100 ms.
constexpr auto kPracticeTick = 100ms;

// The sources in their cyclic order.
struct PracticeSource {
  // The values are used modulo kCount in poll, so they must stay gapless from 0, and a new source
  // needs a higher kCount, a case in poll and one in the main loop.
  enum : std::size_t {
    kOperation = 0,
    kTick = 1,
    kOnboarding = 2,
    kKeyboard = 3,
    kPageKeyboard = 4,
    kAudioControl = 5,
    kSpeech = 6,
    kVoiceBar = 7,
    kAssistant = 8,
    kCount = 9,
  };
};

using PracticeInputPayload =
    std::variant<std::monostate, onboarding::OnboardingAction, keyboard::KeyboardEvent,
                 audio::microphone_test::AudioControl, asr::parlino::SessionAsrEvent, voice_bar::VoiceBarAction,
                 assistant::AssistantAction>;

// The operation and the tick carry monostate. Both keyboard channels yield the same payload type,
// which is why the loop serves them in one case.
struct PracticeReady {
  std::size_t source = PracticeSource::kOperation;
  PracticeInputPayload payload;
};

locale::LocalizedMessage previous_processing() {
  return locale::LocalizedMessage(std::string(kPreviousProcessing));
}

}  // namespace

// Returns true only if the operation ended while the practice was still wanted. Otherwise it
// cancels the speech task, marks the finish as cancelled and returns false, possibly with the
// operation still running. A null speech is allowed.
rt::Task<bool> SessionController::practice_wait(const onboarding::PracticeTarget& target,
                                                const PracticeOperation& operation,
                                                const std::shared_ptr<asr::SessionCancellation>& speech) {
  namespace oa = onboarding::action;
  using namespace asr::parlino::event;
  auto entry = co_await enter_wait();
  rt::Interval timer{kPracticeTick};
  auto still_wanted = [&] {
    return !voice_finishing_->record().cancel_requested && onboarding_->is_target_current(target);
  };

  // A source ready now, tried once each from a random start; none when all wait.
  auto poll = [&](std::size_t start) -> std::optional<PracticeReady> {
    // With start 7 the order is 7, 8, 0, 1 up to 6. The first ready source wins and the others
    // keep their messages for a later round; the random start stops a busy channel from shutting
    // out those after it.
    for (std::size_t i = 0; i < PracticeSource::kCount; ++i) {
      const std::size_t source = (start + i) % PracticeSource::kCount;
      auto take = [&]<class T>(rt::Receiver<T>& rx) -> std::optional<PracticeReady> {
        if (auto v = rx.try_recv()) return PracticeReady{source, PracticeInputPayload(std::move(*v))};
        return std::nullopt;
      };
      std::optional<PracticeReady> ready;
      switch (source) {
        case PracticeSource::kOperation:
          // Only asks whether the operation is done; its outcome is collected by take() in the
          // main loop.
          if (operation.done()) ready = PracticeReady{PracticeSource::kOperation, std::monostate{}};
          break;
        case PracticeSource::kTick:
          if (timer.take_due(rt::Clock::now())) ready = PracticeReady{PracticeSource::kTick, std::monostate{}};
          break;
        case PracticeSource::kOnboarding: ready = take(onboarding_actions_); break;
        case PracticeSource::kKeyboard: ready = take(keyboard_events_); break;
        case PracticeSource::kPageKeyboard: ready = take(ui_keyboard_events_); break;
        case PracticeSource::kAudioControl: ready = take(audio_controls_); break;
        case PracticeSource::kSpeech: ready = take(asr_events_); break;
        case PracticeSource::kVoiceBar: ready = take(voice_bar_actions_); break;
        case PracticeSource::kAssistant: ready = take(assistant_actions_); break;
      }
      if (ready) return ready;
    }
    return std::nullopt;
  };

  // Waits until the operation ends, a channel has a message or ends, or the tick is due; the poll
  // then takes it. Channels that have ended are left out.
  auto wait = [&]() -> rt::Task<void> {
    rt::ReadySet sources;
    operation.watch(sources);
    watch_input(sources);
    co_await sources.wait(timer.next());
  };

  for (;;) {
    // Checked before each poll, so a cancel requested while serving one message ends the wait
    // before another is taken.
    if (!still_wanted()) break;
    const std::size_t start = std::uniform_int_distribution<std::size_t>(0, PracticeSource::kCount - 1)(random_);
    auto polled = poll(start);
    if (!polled) {
      co_await wait();
      continue;
    }
    PracticeReady* ready = &*polled;
    bool left = false;
    switch (ready->source) {
      case PracticeSource::kOperation:
        // The operation is taken before the check, so its outcome is collected even if the
        // practice was cancelled meanwhile. The flag is needed because break leaves only the
        // switch, not the loop.
        co_await operation.take();
        if (still_wanted()) co_return true;
        left = true;
        break;
      case PracticeSource::kTick: break;
      case PracticeSource::kOnboarding: {
        auto& action = std::get<onboarding::OnboardingAction>(ready->payload);
        if (auto* query = std::get_if<oa::IdleQuery>(&action)) {
          // The controller is not idle during a finish. The reply may be absent, and a failed send
          // is ignored.
          if (query->reply) (void)query->reply->send(false);
        } else if (auto* start_request = std::get_if<oa::StartPractice>(&action)) {
          // A new practice cannot start while this one finishes; the failure goes to the target
          // that asked, not to the one being finished.
          onboarding_->publish(start_request->target, std::nullopt, "failed", std::nullopt, previous_processing());
        } else if (auto* cancel = std::get_if<oa::CancelPractice>(&action)) {
          // A cancel meant for another run is dropped.
          if (cancel->run_id == target.run_id) voice_finishing_->request_cancel();
        }
        break;
      }
      case PracticeSource::kKeyboard:
      case PracticeSource::kPageKeyboard: {
        const auto& event = std::get<keyboard::KeyboardEvent>(ready->payload);
        if (const auto* focus = std::get_if<keyboard::WebViewPressCancelled>(&event)) {
          // Only the loss of this practice's own window cancels; a notice from a different window
          // is ignored.
          if (focus->window == target.window_identity) voice_finishing_->request_cancel();
        } else if (std::holds_alternative<keyboard::EscapePressed>(event)) {
          abandon_finish();
        }
        break;
      }
      case PracticeSource::kAudioControl:
        (void)handle_audio_control(std::get<audio::microphone_test::AudioControl>(std::move(ready->payload)), true);
        break;
      case PracticeSource::kSpeech: {
        const auto& message = std::get<asr::parlino::SessionAsrEvent>(ready->payload);
        // Speech events share one channel, so those whose task id is not this attempt's recording
        // id are dropped. An unwanted practice no longer changes the voice bar.
        if (!recording_attempt_ || recording_attempt_->recording_id != message.task_id || !still_wanted()) break;
        if (const auto* notice = std::get_if<ConnectionNotice>(&message.event)) {
          voice_bar_->show_processing_view(kViewRecovering, std::nullopt);
          voice_bar_->show_connection_status(notice->message);
        } else if (std::holds_alternative<Processing>(message.event) ||
                   std::holds_alternative<Completed>(message.event) ||
                   std::holds_alternative<RawComplete>(message.event)) {
          const bool translation = target.kind == onboarding::PracticeKind::Translation;
          voice_bar_->show_processing_view(translation ? kViewTranslating : kViewCleaning, std::nullopt);
        }
        break;
      }
      case PracticeSource::kVoiceBar:
        if (std::holds_alternative<voice_bar::action::Cancel>(std::get<voice_bar::VoiceBarAction>(ready->payload)))
          abandon_finish();
        break;
      case PracticeSource::kAssistant:
        // A voice question is answered with an error for its own run, so the assistant is not left
        // waiting; other assistant actions are taken and dropped.
        if (const auto* question = std::get_if<assistant::action::StartVoice>(
                &std::get<assistant::AssistantAction>(ready->payload)))
          assistant_->voice_error(question->run_id, previous_processing());
        break;
    }
    if (left) break;
  }

  // Reached only through a break. The request also covers a target that is no longer current,
  // where nobody had asked for a cancel yet.
  if (speech) speech->cancel();
  voice_finishing_->request_cancel();
  co_return false;
}

}  // namespace parlino::session
