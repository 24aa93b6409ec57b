// The in-memory record behind a dictation's SharedSessionMetrics, and its report: two events,
// "session_performance" and "voice_terminal", emitted once when the session's work ends; the
// record's writers change nothing afterwards, its readers still read.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "diagnostics/session_metrics.h"

namespace parlino::diagnostics {

inline constexpr std::string_view kSessionPerformanceMessage = "session performance";
inline constexpr std::string_view kVoiceTerminalMessage = "voice attempt terminal checkpoint";

class SessionRecord final : public SessionMetrics {
 public:
  // Starts with the seven initial labels ("outcome" "aborted", "error_stage" "none", ...).
  SessionRecord(std::string session_id, rt::Clock::time_point input_at);

  void mark(Milestone milestone, rt::Clock::time_point at) override;
  bool has_mark(Milestone milestone) const override;
  void count(std::string_view name, std::uint64_t value) override;
  void increment(std::string_view name, std::uint64_t amount) override;
  void label(std::string_view name, std::string value) override;
  std::optional<std::string> label_value(std::string_view name) const override;
  void remove_label(std::string_view name) override;
  void add_stage_duration(std::string_view stage, rt::Clock::duration elapsed) override;
  void clear_audio_delivery_marks() override;
  bool delivery_evidence_supported() const override;
  void set_delivery_evidence_supported(bool supported) override;

  std::optional<std::string> session_id() const override { return session_id_; }
  // Freezes the record and logs its two events, once.
  void report() override;
  rt::Clock::time_point input_at() const { return input_at_; }

  // What the report reads, copied under the lock.
  struct Snapshot {
    std::map<Milestone, rt::Clock::time_point> marks;
    std::map<std::string, std::uint64_t, std::less<>> counters;
    std::map<std::string, std::string, std::less<>> labels;
    std::map<std::string, rt::Clock::duration, std::less<>> durations;
  };

 private:
  const std::string session_id_;
  const rt::Clock::time_point input_at_;
  mutable std::mutex m_;
  Snapshot data_;
  bool delivery_evidence_ = false;
  bool reported_ = false;
};

// The metrics of one dictation, from its session id and input instant.
SharedSessionMetrics new_session_metrics(std::string session_id, rt::Clock::time_point input_at);

}  // namespace parlino::diagnostics
