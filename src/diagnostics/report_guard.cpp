/*
 * Closes a session's metrics once per held handle: end empties the guard before doing anything
 * else, so a second call finds nothing to report.
 */
#include "diagnostics/report_guard.h"

#include "diagnostics/capsule_timing.h"

namespace parlino::diagnostics {

SessionReportGuard& SessionReportGuard::operator=(SessionReportGuard&& other) noexcept {
  if (this != &other) {
    end();
    metrics_ = std::exchange(other.metrics_, std::nullopt);
  }
  return *this;
}

void SessionReportGuard::end() noexcept {
  auto metrics = std::exchange(metrics_, std::nullopt);
  if (!metrics) return;
  // The mark has to precede report, because a frozen record ignores marks and the spans ending at
  // SessionEnd would be lost.
  metrics->mark(Milestone::SessionEnd, rt::Clock::now());
  metrics->report();
  if (auto timing = CapsuleTiming::try_current(); timing && timing->session_id() == metrics->session_id())
    timing->schedule_summarize(kCapsuleSummaryDelay);
}

}  // namespace parlino::diagnostics
