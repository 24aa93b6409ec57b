// The short voice-bar prompt of a failure (part of the failure diagnostics): which step failed,
// why in one word, what was kept, and whether trying again makes sense.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "failure/diagnostics.h"
#include "locale/message.h"
#include "failure/voice_failure.h"

namespace parlino::failure {

struct FailurePrompt {
  std::string_view stage = "unknown";
  std::string_view cause = "unknown";
  std::string kept = "none";  // from a voice finish: the caller's text as given
  bool retry = false;
  bool show = false;

  // "voiceBar.failureBody" with the values "cause", "kept" and "retry" ("yes" or "no").
  locale::LocalizedMessage body() const;
  bool operator==(const FailurePrompt&) const = default;
};

// The cause token of a failure code (ASCII-lowercased, compared in full); none when it has none.
std::optional<std::string_view> cause_token(std::string_view text);
// The stage token of one of the controller's pipeline steps.
std::string_view client_stage(bool translation, std::string_view step);
// The prompt of a failed step; `fallback_stage` is used when the diagnostic names no stage.
FailurePrompt prompt(const net::FailureDiagnostic& diagnostic, failure::VoiceFailure kind,
                     std::string_view fallback_stage, std::string_view kept);
// The prompt of a failed voice finish at one of its steps; `kept` passes through unchanged.
FailurePrompt voice_finish_prompt(const net::FailureDiagnostic& diagnostic, failure::VoiceFailure kind,
                                  std::string_view step, bool translation, std::string_view kept, bool retry_allowed);

}  // namespace parlino::failure
