// The voice-bar stage timing of one dictation: named stages between the start of the session and
// the return of the small capsule, each recorded once and logged at once, and a summary logged once
// after the session's report. At most one timing is current: the most recent session's.
//
//   auto timing = diagnostics::CapsuleTiming::begin(id, entry);
//   timing.stage_with_source("hotkey_press", std::nullopt);
//   diagnostics::capsule_stage("paste_sent");   // on the current timing, if any
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace parlino::diagnostics {

inline constexpr std::string_view kDiagnosticsTarget = "parlino_client::diagnostics";
// How long after the session's report the summary is written.
inline constexpr auto kCapsuleSummaryDelay = std::chrono::milliseconds(800);

class CapsuleTiming {
 public:
  // A new timing that becomes the current one (a previous one stays usable by its holders).
  static CapsuleTiming begin(std::string session_id, rt::Clock::time_point started_at);
  // The current timing; none when there is none or its slot is busy at this moment.
  static std::optional<CapsuleTiming> try_current();

  // Records the stage once; dropped when the timing is busy, already has it or was summarised.
  void stage_with_source(std::string_view stage, std::optional<std::string_view> source) const;
  // Writes the summary after `delay`, as a task of the current runtime (none: no summary).
  void schedule_summarize(std::chrono::milliseconds delay) const;
  // Writes the summary once and stops being current.
  void summarize() const;

  const std::string& session_id() const { return *session_id_; }

 private:
  struct Inner;
  CapsuleTiming(std::shared_ptr<const std::string> id, std::shared_ptr<Inner> inner)
      : session_id_(std::move(id)), inner_(std::move(inner)) {}
  std::shared_ptr<const std::string> session_id_;
  std::shared_ptr<Inner> inner_;
};

// The stage on the current timing, if any.
void capsule_stage(std::string_view stage);
void capsule_stage_source(std::string_view stage, std::string_view source);

}  // namespace parlino::diagnostics
