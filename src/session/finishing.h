// The finishing of a dictation as the controller drives it: the active recording's stop handed over,
// the voice-finish tasks with their deadlines and their updates. `Finisher` (session/finisher.h)
// implements it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "asr/parlino/session_context.h"
#include "asr/provider.h"
#include "assistant/service.h"
#include "auth/session_manager.h"
#include "context/target.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/task.h"
#include "delivery/delivery.h"
#include "diagnostics/session_metrics.h"
#include "editing/learning.h"
#include "history/durability.h"
#include "history/store.h"
#include "history/voice_finish_store.h"
#include "keyboard/controller_port.h"
#include "onboarding/service.h"
#include "session/finish_host.h"
#include "session/voice_finish.h"
#include "shell/shell.h"
#include "smart_cleanup/client.h"
#include "voice_bar/voice_bar.h"

namespace parlino::session {

using FinishUpdateReceiver = rt::Receiver<VoiceFinishUpdate>;

// The finish in progress as the controller's waits read it; set by the finish from the stop on.
struct FinishingRecord {
  std::optional<std::uint64_t> account_revision;
  // The assistant run whose question is finishing.
  std::optional<std::uint64_t> assistant_run;
  output_mode::OutputMode output_mode = output_mode::OutputMode::SmartCleanup;
  std::optional<std::uint64_t> last_audio_ms;
  bool cancel_requested = false;
  // The practice being finished; the controller is not idle while it is set.
  std::optional<onboarding::PracticeTarget> practice_target;
};

class VoiceFinishing {
 public:
  virtual ~VoiceFinishing() = default;

  const FinishingRecord& record() const { return record_; }
  // The user gave up the finish in progress.
  void request_cancel() { record_.cancel_requested = true; }
  // The assistant run of the finish is over.
  void forget_assistant_run() { record_.assistant_run.reset(); }

  // The receiving end of the voice-finish updates.
  virtual FinishUpdateReceiver& updates() = 0;
  // The earlier deadline of the running finish and the late-result slot.
  virtual std::optional<rt::Clock::time_point> deadline() const = 0;
  virtual bool running() const = 0;
  virtual bool late_result_waiting() const = 0;

  // Starts the finish of a recording the controller stopped: a practice's runs to its end here, a
  // spoken question's until its answer is asked for, a dictation's goes on as a voice-finish task.
  virtual rt::Task<void> finish(FinishHost& host, StoppedRecording stopped) = 0;
  virtual void cancel_stale_voice_finishes(FinishHost& host) = 0;
  virtual void expire_voice_finish(FinishHost& host, rt::Clock::time_point now) = 0;
  virtual rt::Task<void> apply_voice_finish(FinishHost& host, VoiceFinishUpdate update) = 0;
  virtual void stop_voice_finishes(FinishHost& host) = 0;
  // Ends the finish in progress as cancelled (a user cancel during a stop).
  virtual void end_cancelled_voice_finish(FinishHost& host) = 0;
  // The capsule's cancel of the finish of `task_id`.
  virtual void cancel_voice_finish_action(FinishHost& host, const std::string& task_id) = 0;
  // Runs the finishing of a failure card's recording again; none also when refused silently.
  [[nodiscard]] virtual rt::Task<Result<void>> retry_finished_voice(FinishHost& host,
                                                                   std::uint64_t card_id) = 0;
  // Drops the finish result of a card.
  virtual void dismiss_voice_finish_result(FinishHost& host, std::uint64_t card_id) = 0;
  // Whether a copy from the card may still copy (history is read on the blocking pool).
  virtual rt::Task<bool> voice_finish_copy_is_current(FinishHost& host, std::uint64_t card_id) = 0;
  // Removes every voice finish card: another recording takes the voice bar.
  virtual void supersede_voice_finish_cards(FinishHost& host) = 0;
  // A speech event of the current or the late finish's task.
  virtual void update_voice_finish_stage(FinishHost& host, const asr::parlino::SessionAsrEvent& event) = 0;

 protected:
  FinishingRecord record_;
};

// What the finishing shows, stores and speaks through, given once in the set-up: the neighbours it
// shares with the controller, then its own.
struct FinishingServices {
  history::HistoryStore history;
  auth::SessionManager auth;
  std::shared_ptr<asr::AsrProvider> asr;
  std::shared_ptr<voice_bar::VoiceBar> voice_bar;
  std::shared_ptr<assistant::AssistantService> assistant;
  std::shared_ptr<onboarding::OnboardingService> onboarding;
  std::shared_ptr<keyboard::ControllerPort> keyboard;
  std::shared_ptr<history::RecordingDurability> durability;
  std::shared_ptr<delivery::DeliveryEngine> delivery;
  std::shared_ptr<context::TargetCapture> target_capture;
  std::optional<shell::App> app;
  // The controller's speech-event inbox, for the speech sessions a retry starts.
  asr::AsrEventSender speech_events;
  // The metrics record of a new recording (id, entry instant).
  std::function<diagnostics::SharedSessionMetrics(const std::string&, Instant)> new_metrics;
  std::shared_ptr<history::VoiceFinishStore> store;
  std::shared_ptr<smart_cleanup::SmartCleanupClient> smart_cleanup;
  std::shared_ptr<editing::PostInsertLearning> learning = editing::inert_learning();

  // The onboarding practice's own assistant when it has one, else the assistant.
  assistant::AssistantService& practice_assistant() const;
};
std::unique_ptr<VoiceFinishing> voice_finishing(FinishingServices services);

}  // namespace parlino::session
