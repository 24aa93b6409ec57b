// Reports a dictation's metrics when the session's work ends: the guard moves with the work (the
// active recording, then the finish) and is dropped when it ends, however it ends.
#pragma once

#include <optional>
#include <utility>

#include "diagnostics/session_metrics.h"

namespace parlino::diagnostics {

class SessionReportGuard {
 public:
  explicit SessionReportGuard(SharedSessionMetrics metrics) : metrics_(std::move(metrics)) {}
  SessionReportGuard(SessionReportGuard&& other) noexcept : metrics_(std::exchange(other.metrics_, std::nullopt)) {}
  // Reports the session held so far, then takes the other's.
  SessionReportGuard& operator=(SessionReportGuard&& other) noexcept;
  SessionReportGuard(const SessionReportGuard&) = delete;
  // Marks the session's end, reports it and schedules the capsule summary of its timing.
  ~SessionReportGuard() { end(); }

 private:
  void end() noexcept;

  std::optional<SharedSessionMetrics> metrics_;
};

}  // namespace parlino::diagnostics
