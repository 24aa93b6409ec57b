// How long a voice task may keep connecting, streaming and waiting for its result: the permit's
// active deadline, after capture a recovery allowance that grows with the audio, after the
// controller's stop a fixed grace, and an early end when the service stopped taking in audio.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "asr/feedback.h"
#include "asr/lease/records.h"
#include "asr/parlino/recovery_progress.h"
#include "asr/parlino/source.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/task.h"

namespace parlino::asr::parlino {

inline constexpr auto kStopGrace = std::chrono::seconds(60);
inline constexpr auto kIngressStall = std::chrono::seconds(15);

class SessionBudget {
 public:
  // Checks that the account has not changed since the task began.
  using AccountCheck = std::function<Result<void>()>;

  // Fails with a terminal Timeout when the permit's active deadline has passed. `wall_now` is
  // the current UTC time, used only for a permit without a bound deadline.
  [[nodiscard]] static Result<SessionBudget> create(const lease::AsrLease& permit, AccountCheck account,
                                                    AsrFeedback feedback, std::shared_ptr<SharedSource> source,
                                                    std::shared_ptr<std::atomic<bool>> exhausted, SystemTime wall_now);

  // The time left (never zero), or why there is none.
  [[nodiscard]] Result<rt::Clock::duration> remaining() const;
  // Completes with remaining()'s error as soon as there is one (checked every 100 ms).
  [[nodiscard]] rt::Task<Error> expired() const;

  void set_ingress(std::optional<recovery_progress::IngressClock> clock) const;
  // The permit's active deadline.
  rt::Clock::time_point active_deadline() const { return active_deadline_; }

 private:
  SessionBudget() = default;
  lease::RecoveryPolicy policy_;
  AccountCheck account_;
  std::optional<AsrFeedback> feedback_;
  std::shared_ptr<SharedSource> source_;
  std::shared_ptr<std::atomic<bool>> exhausted_;
  rt::Clock::time_point active_deadline_;
  struct Ingress {
    std::mutex m;
    std::optional<recovery_progress::IngressClock> clock;
  };
  std::shared_ptr<Ingress> ingress_;
};

// The recovery allowance after capture for `samples` of audio under the policy.
rt::Clock::duration recovery_allowance(std::uint64_t samples, const lease::RecoveryPolicy& policy);

}  // namespace parlino::asr::parlino
