// Smart cleanup of a finished transcript as the voice finish calls it. The smart-cleanup module
// implements this interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "context/cleanup/capture.h"
#include "context/target.h"
#include "core/task.h"
#include "diagnostics/session_metrics.h"
#include "failure/diagnostics.h"
#include "output_mode/output_selection.h"
#include "context/cleanup/context_policy.h"
#include "failure/voice_failure.h"

namespace parlino::smart_cleanup {

using context::cleanup::CleanupContextPolicy;

struct SmartCleanupOutcome {
  std::string text;  // on a fallback: the text to use instead
  std::optional<net::FailureDiagnostic> diagnostic;
  bool fell_back = false;
  std::optional<failure::VoiceFailure> failure;
};

class SmartCleanupClient {
 public:
  virtual ~SmartCleanupClient() = default;
  // Cleans `text` for the recording's output; never fails: a failed cleanup falls back to `text`
  // with its failure kind.
  virtual rt::Task<SmartCleanupOutcome> process_with_metrics_for_output_and_context_at_revision(
      std::string text, output_mode::OutputSelection output, diagnostics::SharedSessionMetrics metrics,
      std::optional<context::TargetContext> target, std::uint64_t account_revision,
      std::optional<context::cleanup::CleanupContextCapture> capture, std::optional<CleanupContextPolicy> policy) = 0;
};

}  // namespace parlino::smart_cleanup
