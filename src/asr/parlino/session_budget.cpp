/*
 * Combines several limits into one answer: the time a task has left, or the error that ends it.
 * create() fixes the active deadline, while remaining() rereads the account check, stop time,
 * shared source and ingress clock on each call, so a stop or the end of capture takes effect at
 * the next poll. expired() polls that same function, so both always follow the same rules.
 */
#include "asr/parlino/session_budget.h"

#include <cmath>
#include <limits>

#include "asr/parlino/failure.h"
#include "core/runtime.h"
#include "core/time.h"

namespace parlino::asr::parlino {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
// The division detects overflow before multiplying; b == 0 is excluded first because it would be
// the divisor.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

std::uint64_t ceil_seconds(double seconds) {
  if (std::isnan(seconds) || seconds <= 0) return 0;
  const double up = std::ceil(seconds);
  // As a double the literal is 2^64, the first value that no longer fits; converting it would be
  // undefined.
  return up >= 18446744073709551615.0 ? kMax : static_cast<std::uint64_t>(up);
}

Error out_of_time() { return terminal(Error(VoiceFailure::Timeout)); }

// An instant plus a service-given number of seconds; saturates instead of overflowing.
rt::Clock::time_point add_seconds(rt::Clock::time_point at, std::uint64_t seconds) {
  const auto room = rt::Clock::time_point::max() - at;
  const auto wanted = std::chrono::duration_cast<rt::Clock::duration>(service_duration_secs(seconds));
  return wanted >= room ? rt::Clock::time_point::max() : at + wanted;
}

}  // namespace

// Example with multiplier 1, overhead 10, minimum 0 and cleanup timeout 4.2: 160001 samples round
// up to 11 s, times 2 is 22, plus 30 is 52, plus 5 for cleanup is 57 s.
rt::Clock::duration recovery_allowance(std::uint64_t samples, const lease::RecoveryPolicy& policy) {
  const std::uint64_t audio_seconds = samples / 16000 + (samples % 16000 != 0 ? 1 : 0);
  std::uint64_t t = saturating_mul(audio_seconds, std::max<std::uint64_t>(policy.duration_multiplier, 2));
  t = saturating_add(t, std::max<std::uint64_t>(policy.overhead_seconds, 30));
  t = std::max(t, policy.minimum_seconds);
  t = std::max<std::uint64_t>(t, 45);
  t = saturating_add(t, ceil_seconds(policy.cleanup_timeout_seconds));
  return std::chrono::duration_cast<rt::Clock::duration>(service_duration_secs(t));
}

Result<SessionBudget> SessionBudget::create(const lease::AsrLease& permit, AccountCheck account, AsrFeedback feedback,
                                            std::shared_ptr<SharedSource> source,
                                            std::shared_ptr<std::atomic<bool>> exhausted, SystemTime wall_now) {
  const auto now = rt::Clock::now();
  rt::Clock::time_point deadline =
      permit.deadlines ? permit.deadlines->active
                       : now + std::chrono::duration_cast<rt::Clock::duration>(permit.active_remaining(wall_now));
  if (deadline <= now) return fail(out_of_time());
  SessionBudget budget;
  budget.policy_ = permit.recovery;
  budget.account_ = std::move(account);
  budget.feedback_.emplace(std::move(feedback));
  budget.source_ = std::move(source);
  budget.exhausted_ = std::move(exhausted);
  budget.active_deadline_ = deadline;
  budget.ingress_ = std::make_shared<Ingress>();
  return budget;
}

void SessionBudget::set_ingress(std::optional<recovery_progress::IngressClock> clock) const {
  // The clock sits behind a shared pointer, so a const budget can update it and copies see the
  // change.
  std::lock_guard lock(ingress_->m);
  ingress_->clock = clock;
}

Result<rt::Clock::duration> SessionBudget::remaining() const {
  PARLINO_TRY(account_());
  const auto now = rt::Clock::now();
  const auto stop = feedback_->sealed_at();
  std::lock_guard source_lock(source_->m);
  Source& source = source_->source;
  if (source.failure) return fail(*source.failure);
  // Stored once in the shared source, so repeated polling cannot push the deadline forward.
  if (!source.recovery_deadline && source.capture_ended_at)
    source.recovery_deadline = *source.capture_ended_at + recovery_allowance(source.samples.size(), policy_);

  std::optional<rt::Clock::time_point> cap;
  // A stop replaces the recovery deadline instead of competing with it; the active deadline still
  // bounds either one.
  if (stop)
    cap = add_seconds(*stop, std::chrono::duration_cast<std::chrono::seconds>(kStopGrace).count());
  else
    cap = source.recovery_deadline;
  const auto deadline = cap ? std::min(active_deadline_, *cap) : active_deadline_;
  const auto left = deadline > now ? deadline - now : rt::Clock::duration::zero();

  if (!stop && source.capture_ended_at) {
    std::lock_guard ingress_lock(ingress_->m);
    if (const auto& clock = ingress_->clock) {
      // Counting from the later instant gives a full 15 s after capture. If intake last advanced
      // at 40 s and capture ended at 50 s, the stall is reported from 65 s.
      const auto reference = std::max(*source.capture_ended_at, clock->advanced_at);
      const bool complete = clock->source_known && clock->received_samples >= source.samples.size();
      if (!complete && now - reference >= kIngressStall) {
        // The flag marks a stall only; running out of time below leaves it unchanged.
        exhausted_->store(true);
        return fail(terminal(Error(VoiceFailure::Timeout)).context(FailureSite{"recovery_ingress_stalled"}));
      }
    }
  }
  if (left == rt::Clock::duration::zero()) return fail(out_of_time());
  return left;
}

rt::Task<Error> SessionBudget::expired() const {
  rt::Interval tick(std::chrono::milliseconds(100));
  for (;;) {
    co_await tick.tick();
    auto left = remaining();
    if (!left) co_return std::move(left.error());
  }
}

}  // namespace parlino::asr::parlino
