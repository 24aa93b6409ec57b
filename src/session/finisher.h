// The finishing of dictations: the hand-over from the stop, the voice-finish tasks and the record of
// the current one.
#pragma once

#include <optional>

#include "asr/lease/task_receipts.h"
#include "audio/replay.h"
#include "delivery/delivery.h"
#include "failure/prompt.h"
#include "session/finishing.h"
#include "session/voice_finish.h"

namespace parlino::session {

// What the stop found in the captured audio: no samples `no_audio`, only zeros `silent_audio`
// (both unless a failure other than `no_speech` is already known), else a known failure when no
// speech task exists.
std::optional<VoiceFailure> capture_failure_at_stop(const Samples& samples, const std::optional<StopFailure>& preset,
                                                    bool has_speech_task);

// What the speech task said when a finish expired.
struct ExpiryFeedback {
  bool awaiting_result = false;
  std::uint8_t phase = kPhaseNone;
  std::optional<VoiceFailure> recovering;
};
// The cause and stage of the time-out card of a finish that outlived its deadline.
std::pair<VoiceFailure, std::string_view> expiry_cause(bool result_phase, const std::optional<ExpiryFeedback>& feedback,
                                                       std::uint8_t view);

// A finish whose deadline passed while its task still runs.
struct LateFinish {
  std::optional<std::uint64_t> card;  // its time-out card
  FinishSlot slot;
  rt::Clock::time_point late_deadline{};
  bool offer_card = true;
};

// The failure card of a finish, with what its retry needs.
struct VoiceFailureNotice {
  std::string task_id;
  std::optional<VoiceFinishRetry> retry;
  failure::FailurePrompt prompt;
  std::uint64_t account_revision = 0;
  std::uint64_t notice_id = 0;
};

inline constexpr std::uint8_t kNoticeFailure = 7;

// The result card of a finish, offering its text for copying.
struct VoiceResultNotice {
  std::string recording_id;
  std::string task_id;
  std::uint64_t account_revision = 0;
  std::uint64_t notice_id = 0;
  bool memory_only = false;
};

// Hands over the late finish when it belongs to exactly this result and its window is still open.
std::optional<LateFinish> take_late_result(std::optional<LateFinish>& late, const std::string& recording_id,
                                           const std::string& task_id, std::uint64_t account_revision,
                                           rt::Clock::time_point now);
// The failure card's `kept` after an audio report; none when the card stays as it is.
std::optional<std::string_view> kept_after_audio_report(std::string_view kept, bool audio_saved, bool retry);
// How long a practice waits for its speech result at least: the recording's own wait, else the
// longer of twice the audio in seconds (rounded up) and 15 s, plus 150 s.
rt::Clock::duration practice_wait_minimum(std::size_t samples, std::optional<rt::Clock::duration> finish_wait);
// What a delivery's outcome proves about the write.
asr::lease::task_receipts::WriteVerdict delivery_write_verdict(delivery::DeliveryMethod method, bool paste_unconfirmed,
                                                               const diagnostics::SharedSessionMetrics& metrics);
// The field a finished dictation goes to: the captured one when it takes a paste, the start target
// when the capture found one of our own windows, else none (logged).
std::optional<context::TargetContext> resolve_finish_delivery_target(
    context::TargetCapture& targets, delivery::DeliveryEngine& engine, const Result<context::TargetContext>& captured,
    const std::optional<context::TargetContext>& start);
// Records an output version of a recording (the recording id as its task id) on the blocking pool,
// while the signed-in identity is still `account_id` at `account_revision`.
rt::JoinHandle<Result<void>> save_output_version_at_revision(const FinishingServices& services,
                                                             std::string recording_id, std::string account_id,
                                                             std::uint64_t account_revision,
                                                             output_mode::OutputSelection selection,
                                                             std::string raw_text, std::string text);
// The task receipt of a finished dictation; the verdict goes only where the metrics support it.
void report_finished_delivery(const FinishingServices& services, const VoiceFinishInput& input,
                              asr::lease::task_receipts::ReceiptOutcome outcome,
                              asr::lease::task_receipts::WriteVerdict verdict,
                              asr::lease::task_receipts::ResultDisposition disposition);

class Finisher final : public VoiceFinishing {
 public:
  explicit Finisher(FinishingServices services);

  FinishUpdateReceiver& updates() override { return updates_.second; }
  std::optional<rt::Clock::time_point> deadline() const override;
  bool running() const override { return current_.has_value(); }
  bool late_result_waiting() const override { return late_.has_value(); }

  rt::Task<void> finish(FinishHost& c, StoppedRecording stopped) override;
  void cancel_stale_voice_finishes(FinishHost& c) override;
  void expire_voice_finish(FinishHost& c, rt::Clock::time_point now) override;
  rt::Task<void> apply_voice_finish(FinishHost& c, VoiceFinishUpdate update) override;
  void stop_voice_finishes(FinishHost& c) override;
  void end_cancelled_voice_finish(FinishHost& c) override;
  void cancel_voice_finish_action(FinishHost& c, const std::string& task_id) override;
  [[nodiscard]] rt::Task<Result<void>> retry_finished_voice(FinishHost& c, std::uint64_t card_id) override;
  void dismiss_voice_finish_result(FinishHost& c, std::uint64_t card_id) override;
  rt::Task<bool> voice_finish_copy_is_current(FinishHost&, std::uint64_t card_id) override;
  void supersede_voice_finish_cards(FinishHost& c) override;
  void update_voice_finish_stage(FinishHost&, const asr::parlino::SessionAsrEvent& event) override;

  // Starts a finish task and makes it the current finish (a current one before it runs on alone);
  // the recording's protection goes with its result.
  void spawn_voice_finish(VoiceFinishInput input, std::shared_ptr<const Samples> samples,
                          VoiceFinishSource source, std::optional<history::FinishingRecordingGuard> protection);
  const FinishingServices& services() const { return services_; }
  const std::optional<FinishSlot>& current() const { return current_; }
  const std::optional<LateFinish>& late() const { return late_; }
  const std::optional<VoiceFailureNotice>& failure_notice() const { return failure_notice_; }
  const std::optional<VoiceResultNotice>& result_notice() const { return result_notice_; }
  // Whether a paste of the finish of `input` may go ahead now: clock reads, atomic loads and looks
  // at the controller's queues only.
  delivery::Guard dispatch_guard(FinishHost& c, rt::Clock::time_point deadline,
                                 const VoiceFinishInput& input) const;
  // Shows the result card of a finish; `late_card` is set for a late result, holding the time-out
  // card it replaces if there is one.
  bool offer_manual_voice_result(FinishHost& c, const VoiceFinishInput& input, std::string text,
                                 std::optional<std::optional<std::uint64_t>> late_card);
  // Shows the failure card of a finish and keeps its notice; the card's notice id.
  std::uint64_t show_voice_finish_failure(const FinishSlot& slot, VoiceFailure cause, std::string_view stage,
                                          bool transcript_kept, std::optional<net::FailureDiagnostic> diagnostic,
                                          bool timeout_card);

 private:
  // Finishes a spoken question after its seal (the stop's continuation for the assistant).
  rt::Task<void> finish_assistant(FinishHost& c, ActiveSession s, std::shared_ptr<const Samples> samples,
                                  std::string app_name, std::optional<VoiceFailure> capture_failure);
  // Finishes a stopped practice recording on the controller task; returns when it ended.
  rt::Task<void> finish_practice(FinishHost& c, StoppedRecording stopped);
  struct PracticeFinish;
  bool stale(FinishHost& c, std::uint64_t account_revision, std::uint64_t current_revision) const;
  void end_cancelled(FinishHost& c, FinishSlot slot);
  void begin_late_voice_finish(FinishHost& c, FinishSlot slot);
  void apply_audio_report(const AudioStored& report);
  rt::Task<void> apply_current(FinishHost& c, FinishSlot slot, const VoiceFinishResult& result);
  rt::Task<void> apply_late(FinishHost& c, const VoiceFinishResult& result);
  rt::Task<delivery::DeliveryResult> deliver(const VoiceFinishResult& result,
                                             delivery::Guard guard, std::shared_ptr<std::atomic<bool>> success_shown);
  // Stops a late finish's task as timed out, with its failed receipt when evidence is supported.
  void time_out_late(LateFinish& late);
  // Marks the history row of a finish that turned late, on the blocking pool.
  void start_timeout_marker(const FinishSlot& slot);
  // A retry's checks up to its new task id; none when it is refused silently.
  struct RetryPlan;
  [[nodiscard]] Result<std::optional<RetryPlan>> plan_retry(FinishHost& c, std::uint64_t card_id) const;
  void begin_retry(FinishHost& c, RetryPlan plan, bool memory_only);

  FinishingServices services_;
  std::pair<rt::Sender<VoiceFinishUpdate>, FinishUpdateReceiver> updates_ = rt::channel<VoiceFinishUpdate>();
  std::optional<FinishSlot> current_;
  std::optional<LateFinish> late_;
  std::optional<VoiceFailureNotice> failure_notice_;
  std::optional<VoiceResultNotice> result_notice_;
};

}  // namespace parlino::session
