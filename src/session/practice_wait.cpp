// The wait of a practice finish: one operation awaited while the controller's input is served, so
// that the practice can be cancelled and the voice bar follows the speech task.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <array>
#include <deque>

#include "core/runtime.h"
#include "session/controller.h"

namespace parlino::session {

using namespace std::chrono_literals;

namespace {

constexpr auto kPracticeTick = 100ms;

// The sources in their cyclic order.
enum PracticeSource : std::size_t {
  kOperation = 0,
  kTick = 1,
  kOnboarding = 2,
  kKeyboard = 3,
  kPageKeyboard = 4,
  kAudioControl = 5,
  kSpeech = 6,
  kVoiceBar = 7,
  kAssistant = 8,
  kPracticeSources = 9,
};

using PracticeInputPayload =
    std::variant<std::monostate, onboarding::OnboardingAction, keyboard::KeyboardEvent,
                 audio::microphone_test::AudioControl, asr::parlino::SessionAsrEvent, voice_bar::VoiceBarAction,
                 assistant::AssistantAction>;

struct Ready {
  std::size_t source = kOperation;
  PracticeInputPayload payload;
  bool taken = false;  // the operation's result was taken while waiting
};

// Never completes; cancellable. `idle` has a live sender and never receives.
rt::Task<Ready> forever(rt::Receiver<std::monostate>& idle) {
  (void)co_await idle.recv();
  for (;;) co_await rt::sleep(24h);
}

// The next message of a channel; a closed channel yields nothing for the rest of the pass.
template <class T>
rt::Task<Ready> next_message(std::size_t source, rt::Receiver<T>& rx, rt::Receiver<std::monostate>& idle) {
  if (auto value = co_await rx.recv()) co_return Ready{source, PracticeInputPayload(std::move(*value))};
  co_return co_await forever(idle);
}

rt::Task<Ready> operation_taken(const std::function<rt::Task<void>()>& take) {
  co_await take();
  co_return Ready{kOperation, std::monostate{}, true};
}

rt::Task<Ready> ticked(rt::Interval& timer) {
  (void)co_await timer.tick();
  co_return Ready{kTick, std::monostate{}};
}

locale::LocalizedMessage previous_processing() {
  return locale::LocalizedMessage("native.session.previous_processing");
}

}  // namespace

rt::Task<bool> SessionController::practice_wait(const onboarding::PracticeTarget& target,
                                                const PracticeOperation& operation,
                                                const std::shared_ptr<asr::SessionCancellation>& speech) {
  namespace oa = onboarding::action;
  using namespace asr::parlino::event;
  rt::Interval timer{kPracticeTick};
  auto idle = rt::channel<std::monostate>();
  auto still_wanted = [&] { return !finishing_cancel_requested_ && onboarding_->is_target_current(target); };

  // A source ready now, tried once each from a random start; none when all wait.
  auto poll = [&](std::size_t start) -> std::optional<Ready> {
    for (std::size_t i = 0; i < kPracticeSources; ++i) {
      const std::size_t source = (start + i) % kPracticeSources;
      auto take = [&]<class T>(rt::Receiver<T>& rx) -> std::optional<Ready> {
        if (auto v = rx.try_recv()) return Ready{source, PracticeInputPayload(std::move(*v))};
        return std::nullopt;
      };
      std::optional<Ready> ready;
      switch (source) {
        case kOperation:
          if (operation.done()) ready = Ready{kOperation, std::monostate{}};
          break;
        case kTick:
          if (timer.take_due(rt::Clock::now())) ready = Ready{kTick, std::monostate{}};
          break;
        case kOnboarding: ready = take(onboarding_actions_); break;
        case kKeyboard: ready = take(keyboard_events_); break;
        case kPageKeyboard: ready = take(ui_keyboard_events_); break;
        case kAudioControl: ready = take(audio_controls_); break;
        case kSpeech: ready = take(asr_events_); break;
        case kVoiceBar: ready = take(voice_bar_actions_); break;
        case kAssistant: ready = take(assistant_actions_); break;
      }
      if (ready) return ready;
    }
    return std::nullopt;
  };

  // Waits for the first source; every source that completed meanwhile is kept, in order, so no
  // message taken by a source that lost the race is dropped.
  auto wait_all = [&](std::deque<Ready>& out) -> rt::Task<void> {
    auto& never = idle.second;
    auto executor = co_await boost::asio::this_coro::executor;
    auto spawn = [&](rt::Task<Ready> source) { return boost::asio::co_spawn(executor, std::move(source), boost::asio::deferred); };
    auto [order, e0, r0, e1, r1, e2, r2, e3, r3, e4, r4, e5, r5, e6, r6, e7, r7, e8, r8] =
        co_await boost::asio::experimental::make_parallel_group(
            spawn(operation_taken(operation.take)), spawn(ticked(timer)),
            spawn(next_message(kOnboarding, onboarding_actions_, never)),
            spawn(next_message(kKeyboard, keyboard_events_, never)),
            spawn(next_message(kPageKeyboard, ui_keyboard_events_, never)),
            spawn(next_message(kAudioControl, audio_controls_, never)),
            spawn(next_message(kSpeech, asr_events_, never)),
            spawn(next_message(kVoiceBar, voice_bar_actions_, never)),
            spawn(next_message(kAssistant, assistant_actions_, never)))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::deferred);
    std::array<std::exception_ptr*, kPracticeSources> errors{&e0, &e1, &e2, &e3, &e4, &e5, &e6, &e7, &e8};
    std::array<Ready*, kPracticeSources> results{&r0, &r1, &r2, &r3, &r4, &r5, &r6, &r7, &r8};
    for (const std::size_t i : order)
      if (!*errors[i]) out.push_back(std::move(*results[i]));
    if (out.empty()) std::rethrow_exception(*errors[order[0]]);
  };

  std::deque<Ready> pending;
  for (;;) {
    if (!still_wanted()) break;
    const std::size_t start = std::uniform_int_distribution<std::size_t>(0, kPracticeSources - 1)(random_);
    if (pending.empty()) {
      if (auto ready = poll(start))
        pending.push_back(std::move(*ready));
      else
        co_await wait_all(pending);
    }
    Ready taken_ready = std::move(pending.front());
    pending.pop_front();
    auto* ready = &taken_ready;
    const bool taken = ready->taken;
    bool left = false;
    switch (ready->source) {
      case kOperation:
        if (!taken) co_await operation.take();
        if (still_wanted()) co_return true;
        left = true;
        break;
      case kTick: break;
      case kOnboarding: {
        auto& action = std::get<onboarding::OnboardingAction>(ready->payload);
        if (auto* query = std::get_if<oa::IdleQuery>(&action)) {
          if (query->reply) (void)query->reply->send(false);
        } else if (auto* start_request = std::get_if<oa::StartPractice>(&action)) {
          onboarding_->publish(start_request->target, "failed", std::nullopt, previous_processing());
        } else if (auto* cancel = std::get_if<oa::CancelPractice>(&action)) {
          if (cancel->run_id == target.run_id) finishing_cancel_requested_ = true;
        }
        break;
      }
      case kKeyboard:
      case kPageKeyboard: {
        const auto& event = std::get<keyboard::KeyboardEvent>(ready->payload);
        if (const auto* focus = std::get_if<keyboard::WebViewPressCancelled>(&event)) {
          if (focus->window == target.window_identity) finishing_cancel_requested_ = true;
        } else if (std::holds_alternative<keyboard::EscapePressed>(event)) {
          abandon_finish();
        }
        break;
      }
      case kAudioControl:
        handle_audio_control(std::get<audio::microphone_test::AudioControl>(std::move(ready->payload)), true);
        break;
      case kSpeech: {
        const auto& message = std::get<asr::parlino::SessionAsrEvent>(ready->payload);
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
      case kVoiceBar:
        if (std::holds_alternative<voice_bar::action::Cancel>(std::get<voice_bar::VoiceBarAction>(ready->payload)))
          abandon_finish();
        break;
      case kAssistant:
        if (const auto* question = std::get_if<assistant::action::StartVoice>(
                &std::get<assistant::AssistantAction>(ready->payload)))
          assistant_->voice_error(question->run_id, previous_processing());
        break;
    }
    if (left) break;
  }

  if (speech) speech->cancel();
  finishing_cancel_requested_ = true;
  co_return false;
}

}  // namespace parlino::session
