// The service's report of how far it has got with a task's audio, its consistency test, and the
// per-task tracker that keeps the latest accepted report and notices a stalled service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/strict_json.h"

namespace parlino::asr::parlino::recovery_progress {

enum class RecoveryPhase : std::uint8_t { Receiving, Processing };

struct RecoveryProgress {
  std::string task_id;
  std::uint64_t connection_epoch = 0;
  std::uint32_t generation = 0;
  std::uint64_t received_samples = 0;
  std::uint64_t next_sample = 0;
  std::optional<std::uint64_t> source_samples;
  RecoveryPhase phase = RecoveryPhase::Receiving;

  // Consistent with the audio the client holds.
  bool valid_for(std::string_view task_id, std::uint64_t local_samples, bool capture_ended) const;
  bool operator==(const RecoveryProgress&) const = default;
};

// A whole "recovery_progress" or "resume_snapshot" message; unknown keys skipped.
[[nodiscard]] Result<RecoveryProgress> read_recovery_progress(const strict_json::Value& value);

// What the time budget reads of the tracker.
struct IngressClock {
  rt::Clock::time_point advanced_at;
  std::uint64_t received_samples = 0;
  bool source_known = false;
};

class RecoveryProgressTracker {
 public:
  // Takes the report over when it is not older than the latest; true when accepted.
  bool observe(RecoveryProgress report, rt::Clock::time_point now);
  // A copy of the latest report when a stalled service warrants a candidate probe.
  std::optional<RecoveryProgress> begin_probe(std::uint64_t local_samples, rt::Clock::time_point reference,
                                              rt::Clock::time_point now);
  // A `ready` of generation g, or none for a `recovering`.
  void update_live_generation(std::optional<std::uint32_t> generation, rt::Clock::time_point now);
  // The latest report equals the claim in everything but its task id and next sample.
  bool same_claim(const RecoveryProgress& claim) const;
  std::optional<IngressClock> ingress_clock() const;

  const std::optional<RecoveryProgress>& latest() const { return latest_; }
  std::optional<std::uint32_t> live_generation() const { return live_generation_; }
  std::optional<rt::Clock::time_point> observed_at() const { return observed_at_; }

 private:
  std::optional<RecoveryProgress> latest_;
  std::optional<std::uint32_t> live_generation_;
  std::optional<rt::Clock::time_point> observed_at_;
  std::optional<rt::Clock::time_point> probed_at_;
};

}  // namespace parlino::asr::parlino::recovery_progress
