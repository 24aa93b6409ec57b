// The small objects a speech task shares with the dictation controller and the finishing side:
// the feedback (seal instant and send cut-off, status flags, transcript snapshot), the
// cancellation, and the finish target language.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/channel.h"
#include "core/clock.h"
#include "core/task.h"
#include "core/wake_signal.h"
#include "failure/voice_failure.h"

namespace parlino::asr {

using failure::VoiceFailure;

inline constexpr auto kSendCutoff = std::chrono::seconds(30);

enum class AsrPhase : std::uint8_t { Starting = 0, Streaming = 1, Cleanup = 2 };

struct AsrStatus {
  bool complete_raw = false;
  bool awaiting_result = false;
  AsrPhase phase = AsrPhase::Starting;
  std::optional<VoiceFailure> recovering;
};

struct TranscriptSnapshot {
  std::string final_text;
  std::string text;
  std::string raw_text;
  std::uint64_t audio_samples = 0;
  double cleanup_timeout_seconds = 0.0;
  bool reconnected = false;
  bool cleaned = false;
  bool cleanup_expected = false;
};

// A snapshot behind its own mutex, shared by the task, the feedback and the handle.
struct SharedSnapshot {
  explicit SharedSnapshot(bool cleanup_expected) { value.cleanup_expected = cleanup_expected; }
  mutable std::mutex m;
  TranscriptSnapshot value;

  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(m);
    return f(value);
  }
  template <class F>
  auto update(F&& f) {
    std::lock_guard lock(m);
    return f(value);
  }
};

class AsrFeedback {
 public:
  explicit AsrFeedback(std::shared_ptr<SharedSnapshot> snapshot);

  // The first call publishes the seal instant; later calls change nothing.
  void seal_at(rt::Clock::time_point at) const;
  std::optional<rt::Clock::time_point> sealed_at() const;
  // Resolves 30 s after the seal instant.
  rt::Task<void> send_deadline() const;
  bool can_send() const;

  std::optional<VoiceFailure> recovering() const;
  void set_recovering(std::optional<VoiceFailure> kind) const;
  bool awaiting_result() const;
  void set_awaiting_result(bool value) const;
  bool has_complete_raw() const;
  void set_complete_raw(bool value) const;
  // The snapshot's raw text when a complete raw transcript is stored and it is not blank.
  std::optional<std::string> complete_raw() const;
  AsrPhase failure_phase() const;
  void set_phase(AsrPhase phase) const;

  const std::shared_ptr<SharedSnapshot>& snapshot() const { return shared_->snapshot; }

 private:
  struct Shared {
    explicit Shared(std::shared_ptr<SharedSnapshot> s);
    rt::WatchSender<std::optional<rt::Clock::time_point>> seal;
    std::mutex status_mutex;
    AsrStatus status;
    std::shared_ptr<SharedSnapshot> snapshot;
  };
  std::shared_ptr<Shared> shared_;
};

class SessionCancellation {
 public:
  void cancel() {
    cancelled_.store(true);
    signal_.notify();
  }
  bool is_cancelled() const { return cancelled_.load(); }
  // Resolves at once when cancelled, else at the next notification.
  rt::Task<void> wait();

 private:
  std::atomic<bool> cancelled_{false};
  rt::WakeSignal signal_;
};

struct FinishTarget {
  struct Unset {};
  struct Selected {
    std::string language;
  };
  struct Fixed {};
  struct Deferred {
    std::optional<std::string> language;
  };
  std::variant<Unset, Selected, Fixed, Deferred> state;
};

struct SharedFinishTarget {
  mutable std::mutex m;
  FinishTarget value;

  // The language a finish message carries: a Deferred choice.
  std::optional<std::string> finish_language() const;
};

}  // namespace parlino::asr
