// The finishing of a dictation as the controller drives it: the active recording's stop handed over,
// the voice-finish tasks with their deadlines and their updates. `Finisher` (session/finisher.h)
// implements it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "asr/parlino/session_context.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/task.h"
#include "editing/learning.h"
#include "onboarding/service.h"
#include "session/finish_host.h"
#include "session/voice_finish.h"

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

  // Has the controller stop the active recording (`FinishHost::stop_active`) and starts its finish.
  // Reasons: "capture_failure", "duration_limit", "shutdown", "shortcut_down", "resolved_shortcut_down",
  // "focus_loss" ...
  // `force_clipboard`: the text goes to the clipboard ("focus_loss", "shutdown").
  virtual rt::Task<void> finish_active(FinishHost& host, std::string reason, bool force_clipboard) = 0;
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

// What the finishing needs besides the controller's own services.
struct FinishingServices {
  std::shared_ptr<history::VoiceFinishStore> store;
  std::shared_ptr<smart_cleanup::SmartCleanupClient> smart_cleanup;
  std::shared_ptr<editing::PostInsertLearning> learning = editing::inert_learning();
};
std::unique_ptr<VoiceFinishing> voice_finishing(FinishingServices services);

}  // namespace parlino::session
