// The finishing of dictations: the stop, the voice-finish tasks and the controller's record of the
// current one.
#pragma once

#include <optional>

#include "failure_prompt.h"
#include "session/finishing.h"
#include "session/voice_finish.h"

namespace parlino::session {

struct ActiveSession;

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
  failure_diagnostics::FailurePrompt prompt;
  std::uint64_t account_revision = 0;
  std::uint64_t notice_id = 0;
};

inline constexpr std::uint8_t kNoticeFailure = 7;

class Finisher final : public VoiceFinishing {
 public:
  explicit Finisher(FinishingServices services);

  FinishUpdateReceiver& updates() override { return updates_.second; }
  std::optional<rt::Clock::time_point> deadline() const override;
  bool running() const override { return current_.has_value(); }
  bool late_result_waiting() const override { return late_.has_value(); }

  rt::Task<void> finish_active(SessionController& c, std::string reason, bool force_clipboard) override;
  void cancel_stale_voice_finishes(SessionController& c) override;
  void expire_voice_finish(SessionController& c, rt::Clock::time_point now) override;
  rt::Task<void> apply_voice_finish(SessionController& c, VoiceFinishUpdate update) override;
  void stop_voice_finishes(SessionController& c) override;
  void end_cancelled_voice_finish(SessionController& c) override;
  void cancel_voice_finish_action(SessionController& c, const std::string& task_id) override;
  [[nodiscard]] Result<void> retry_finished_voice(SessionController& c, std::uint64_t card_id) override;
  void dismiss_voice_finish_result(SessionController& c, std::uint64_t card_id) override;
  bool voice_finish_copy_is_current(const SessionController& c, std::uint64_t card_id) const override;

  // Starts a finish task and makes it the current finish (a current one before it runs on alone).
  void spawn_voice_finish(SessionController& c, VoiceFinishInput input, std::shared_ptr<const Samples> samples,
                          VoiceFinishSource source);
  const std::optional<FinishSlot>& current() const { return current_; }
  const std::optional<LateFinish>& late() const { return late_; }
  const std::optional<VoiceFailureNotice>& failure_notice() const { return failure_notice_; }
  // Shows the failure card of a finish and keeps its notice; the card's notice id.
  std::uint64_t show_voice_finish_failure(SessionController& c, const FinishSlot& slot, VoiceFailure cause,
                                          std::string_view stage, bool transcript_kept,
                                          std::optional<failure_diagnostics::FailureDiagnostic> diagnostic,
                                          bool timeout_card);

 private:
  void end_without_finish(SessionController& c, ActiveSession s, std::string_view reason);
  bool stale(SessionController& c, std::uint64_t account_revision, std::uint64_t current_revision) const;
  void end_cancelled(SessionController& c, FinishSlot slot);
  void begin_late_voice_finish(SessionController& c, FinishSlot slot);

  FinishingServices services_;
  std::pair<rt::Sender<VoiceFinishUpdate>, FinishUpdateReceiver> updates_ = rt::channel<VoiceFinishUpdate>();
  std::optional<FinishSlot> current_;
  std::optional<LateFinish> late_;
  std::optional<VoiceFailureNotice> failure_notice_;
};

}  // namespace parlino::session
