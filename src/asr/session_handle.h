// The controller's handle on one running speech task: finishes it (the final result within a
// computed time-out, else the latest transcript with a failure kind), cancels it, stops its
// network activity (also when dropped), and sets the final translation target.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "asr/feedback.h"
#include "asr/transcript.h"
#include "core/runtime.h"
#include "diagnostics/session_metrics.h"

namespace parlino::asr {

inline constexpr std::string_view kFinalizationTimedOut = "ASR finalization timed out";
inline constexpr auto kStopNetworkGrace = std::chrono::milliseconds(500);

using SessionTask = rt::JoinHandle<Result<AsrTranscript>>;

// max(2 × ceil(samples / 16000), 15) + 30 s + ceil(cleanup time-out).
rt::Clock::duration finish_timeout(std::uint64_t samples, double cleanup_timeout_seconds);

class AsrSessionHandle {
 public:
  AsrSessionHandle(diagnostics::SharedSessionMetrics metrics, AsrFeedback feedback, std::optional<SessionTask> task,
                   std::shared_ptr<SessionCancellation> cancellation, std::shared_ptr<SharedFinishTarget> finish_target);
  AsrSessionHandle(AsrSessionHandle&& o) noexcept;
  AsrSessionHandle& operator=(AsrSessionHandle&&) = delete;
  ~AsrSessionHandle();

  // Waits for the task's result within the larger of `minimum` and the computed time-out; never
  // fails. Consumes the handle.
  static rt::Task<AsrCompletion> finish(AsrSessionHandle handle, rt::Clock::duration minimum);
  // Stops the task and records "asr_status" "cancelled"; a handle without its task does nothing.
  void cancel();
  // Sets the cancellation and aborts the task 500 ms later (at once outside a runtime). Idempotent.
  void stop_network();
  // Stores the final translation target; false without a target or once it is fixed.
  bool select_finish_target(std::string_view language);
  bool was_reconnected() const;
  const AsrFeedback& feedback() const { return feedback_; }
  const std::shared_ptr<SessionCancellation>& cancellation() const { return cancellation_; }

 private:
  diagnostics::SharedSessionMetrics metrics_;
  AsrFeedback feedback_;
  std::optional<SessionTask> task_;
  std::shared_ptr<SessionCancellation> cancellation_;
  std::shared_ptr<SharedFinishTarget> finish_target_;
};

}  // namespace parlino::asr
