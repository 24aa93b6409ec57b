/*
 * Parses the service's progress reports, tests them against the local audio, and tracks the newest
 * accepted one to spot a stall. Reports pass through observe, which moves the stall clock only on
 * real progress, while update_live_generation says which generation the current connection serves.
 * begin_probe and ingress_clock answer only while that live generation equals the one in the
 * latest report.
 */
#include "asr/parlino/recovery_progress.h"

#include <chrono>
#include <limits>

namespace parlino::asr::parlino::recovery_progress {

// The counts must be ordered next_sample <= received_samples <= local_samples, and a known source
// length must equal the local total of an ended capture. With 16000 local samples after capture, a
// report of 12000 received passes as Receiving but not as Processing, which needs all 16000 and
// the source length.
bool RecoveryProgress::valid_for(std::string_view task, std::uint64_t local_samples, bool capture_ended) const {
  if (task_id != task) return false;
  if (next_sample > received_samples || received_samples > local_samples) return false;
  if (source_samples && (!capture_ended || *source_samples != local_samples)) return false;
  if (phase == RecoveryPhase::Processing && (!source_samples || received_samples != local_samples)) return false;
  return true;
}

Result<RecoveryProgress> read_recovery_progress(const strict_json::Value& value) {
  const auto f = PARLINO_TRY(strict_json::Fields::of(
      value, "recovery progress",
      {"task_id", "connection_epoch", "generation", "received_samples", "next_sample", "source_samples", "phase"}));
  constexpr auto kU64 = std::numeric_limits<std::uint64_t>::max();
  RecoveryProgress p;
  p.task_id = PARLINO_TRY(f.text("task_id"));
  p.connection_epoch = PARLINO_TRY(f.unsigned_int("connection_epoch", kU64));
  // The cast relies on the limit passed here being that of the 32-bit field.
  p.generation =
      static_cast<std::uint32_t>(PARLINO_TRY(f.unsigned_int("generation", std::numeric_limits<std::uint32_t>::max())));
  p.received_samples = PARLINO_TRY(f.unsigned_int("received_samples", kU64));
  p.next_sample = PARLINO_TRY(f.unsigned_int("next_sample", kU64));
  p.source_samples = PARLINO_TRY(
      f.nullable("source_samples", [](const strict_json::Value& v) { return strict_json::as_unsigned(v, "source_samples", kU64); }));
  const std::string phase = PARLINO_TRY(f.text("phase"));
  if (phase == "receiving")
    p.phase = RecoveryPhase::Receiving;
  else if (phase == "processing")
    p.phase = RecoveryPhase::Processing;
  else
    return fail(strict_json::data_error("unknown recovery phase `" + phase + "`"));
  return p;
}

bool RecoveryProgressTracker::observe(RecoveryProgress report, rt::Clock::time_point now) {
  if (!latest_) {
    observed_at_ = now;
    latest_ = std::move(report);
    return true;
  }
  const RecoveryProgress& last = *latest_;
  // An older epoch or an older generation alone is enough to refuse the report. Within the same
  // pair, the received count may not shrink and a known source length may not disappear.
  if (report.connection_epoch < last.connection_epoch || report.generation < last.generation) return false;
  if (report.connection_epoch == last.connection_epoch && report.generation == last.generation &&
      (report.received_samples < last.received_samples || (last.source_samples && !report.source_samples)))
    return false;
  // Computed before latest_ is overwritten, because last refers into it. A repeated report is
  // accepted without moving the clock, so repeats cannot hide a stall.
  const bool advances = report.generation > last.generation || report.received_samples > last.received_samples ||
                        (report.source_samples && !last.source_samples) ||
                        (last.phase == RecoveryPhase::Receiving && report.phase == RecoveryPhase::Processing);
  if (advances) observed_at_ = now;
  latest_ = std::move(report);
  return true;
}

std::optional<RecoveryProgress> RecoveryProgressTracker::begin_probe(std::uint64_t local_samples,
                                                                     rt::Clock::time_point reference,
                                                                     rt::Clock::time_point now) {
  if (!latest_ || live_generation_ != latest_->generation || !observed_at_) return std::nullopt;
  // With the source length known and all local samples received, there is no ingress left to
  // stall.
  if (latest_->source_samples && latest_->received_samples >= local_samples) return std::nullopt;
  const auto stall_start = std::max(*observed_at_, reference);
  // The cast truncates, so 2.9 s counts as 2 and gives no probe.
  if (now < stall_start || std::chrono::duration_cast<std::chrono::seconds>(now - stall_start).count() < 3)
    return std::nullopt;
  // One probe per stall: only a later stall start, from new progress or a later reference, allows
  // another.
  if (probed_at_ && *probed_at_ >= stall_start) return std::nullopt;
  probed_at_ = now;
  return latest_;
}

void RecoveryProgressTracker::update_live_generation(std::optional<std::uint32_t> generation,
                                                     rt::Clock::time_point now) {
  // A recovering notice clears the live generation, so even a return to the same generation
  // restarts the clock.
  if (generation && live_generation_ != generation) observed_at_ = now;
  live_generation_ = generation;
}

bool RecoveryProgressTracker::same_claim(const RecoveryProgress& claim) const {
  return latest_ && latest_->connection_epoch == claim.connection_epoch && latest_->generation == claim.generation &&
         latest_->received_samples == claim.received_samples && latest_->source_samples == claim.source_samples &&
         latest_->phase == claim.phase;
}

std::optional<IngressClock> RecoveryProgressTracker::ingress_clock() const {
  if (!latest_ || live_generation_ != latest_->generation || !observed_at_) return std::nullopt;
  return IngressClock{*observed_at_, latest_->received_samples, latest_->source_samples.has_value()};
}

}  // namespace parlino::asr::parlino::recovery_progress
