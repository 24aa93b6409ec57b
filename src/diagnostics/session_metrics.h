// The per-dictation metrics record as its writers see it: milestones, counters, text labels and
// stage durations. `SharedSessionMetrics` is a handle; copies share one record. The record itself
// (and its report) belongs to the diagnostic export; writers only need this interface.
//
//   metrics.mark(Milestone::LeaseStart, rt::Clock::now());
//   metrics.count("permit_hit", 1);
//   { auto stage = metrics.time("lease_ms"); ... }   // adds the stage's duration when dropped
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"

namespace parlino::diagnostics {

// Moments of a voice session; the numbers fix the order of the record's map.
enum class Milestone : std::uint8_t {
  AudioStart = 0,
  FirstPacket = 1,
  WsReady = 2,
  FirstPartial = 3,
  Stop = 4,
  AsrFinal = 5,
  CleanupStart = 6,
  Final = 7,
  CleanupFinal = 8,
  DeliveryCompleted = 9,
  CaptureStopped = 10,
  AudioSaved = 11,
  LeaseStart = 12,
  LeaseReady = 13,
  WsConnectStart = 14,
  WsConnected = 15,
  TaskStart = 16,
  AudioDrained = 17,
  AudioAcknowledged = 18,
  FinishSent = 19,
  AsrWaitEnd = 20,
  DeliveryStart = 21,
  PasteSent = 22,
  DeliveryEnd = 23,
  ForegroundTimeout = 24,
  LateResult = 25,
  SessionEnd = 26,
};

// The milestones that clear_audio_delivery_marks forgets.
constexpr bool is_audio_delivery(Milestone m) {
  return m == Milestone::AudioDrained || m == Milestone::AudioAcknowledged || m == Milestone::FinishSent;
}

// The record behind the handle. Every operation may be called from any thread and never fails.
class SessionMetrics {
 public:
  virtual ~SessionMetrics() = default;

  // Records the instant the first time the milestone is reached; later marks are ignored.
  virtual void mark(Milestone milestone, rt::Clock::time_point at) = 0;
  virtual bool has_mark(Milestone milestone) const = 0;
  // Sets the counter (the last write wins).
  virtual void count(std::string_view name, std::uint64_t value) = 0;
  // Adds to the counter, from 0 when absent, saturating.
  virtual void increment(std::string_view name, std::uint64_t amount) = 0;
  virtual void label(std::string_view name, std::string value) = 0;
  virtual std::optional<std::string> label_value(std::string_view name) const = 0;
  virtual void remove_label(std::string_view name) = 0;
  // Adds a finished stage's duration under its name (a key ending in "_ms").
  virtual void add_stage_duration(std::string_view stage, rt::Clock::duration elapsed) = 0;
  // Forgets AudioDrained, AudioAcknowledged and FinishSent.
  virtual void clear_audio_delivery_marks() = 0;
  virtual bool delivery_evidence_supported() const = 0;
  virtual void set_delivery_evidence_supported(bool supported) = 0;
  // The id of the dictation the record belongs to, when it has one.
  virtual std::optional<std::string> session_id() const = 0;
  // Emits the session's report; only the first call emits anything.
  virtual void report() = 0;
};

// Times one stage; adds its duration to the record when dropped or stopped.
class StageTimer {
 public:
  StageTimer(std::string_view name, std::shared_ptr<SessionMetrics> record)
      : name_(name), record_(std::move(record)), started_(rt::Clock::now()) {}
  StageTimer(StageTimer&&) noexcept = default;
  StageTimer& operator=(StageTimer&&) = delete;
  ~StageTimer() { stop(); }

  // Ends the stage early; later calls do nothing.
  void stop() {
    if (auto record = std::exchange(record_, nullptr)) record->add_stage_duration(name_, rt::Clock::now() - started_);
  }

 private:
  std::string_view name_;
  std::shared_ptr<SessionMetrics> record_;
  rt::Clock::time_point started_;
};

class SharedSessionMetrics {
 public:
  explicit SharedSessionMetrics(std::shared_ptr<SessionMetrics> record) : record_(std::move(record)) {}

  void mark(Milestone milestone, rt::Clock::time_point at) const { record_->mark(milestone, at); }
  bool has_mark(Milestone milestone) const { return record_->has_mark(milestone); }
  [[nodiscard]] StageTimer time(std::string_view stage) const { return StageTimer(stage, record_); }
  void count(std::string_view name, std::uint64_t value) const { record_->count(name, value); }
  void increment(std::string_view name, std::uint64_t amount) const { record_->increment(name, amount); }
  void label(std::string_view name, std::string value) const { record_->label(name, std::move(value)); }
  std::optional<std::string> label_value(std::string_view name) const { return record_->label_value(name); }
  void remove_label(std::string_view name) const { record_->remove_label(name); }
  void clear_audio_delivery_marks() const { record_->clear_audio_delivery_marks(); }
  bool delivery_evidence_supported() const { return record_->delivery_evidence_supported(); }
  void set_delivery_evidence_supported(bool supported) const { record_->set_delivery_evidence_supported(supported); }

  std::optional<std::string> session_id() const { return record_->session_id(); }
  void report() const { record_->report(); }
  const std::shared_ptr<SessionMetrics>& record() const { return record_; }

 private:
  std::shared_ptr<SessionMetrics> record_;
};

}  // namespace parlino::diagnostics
