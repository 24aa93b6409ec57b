// The replay buffer of a voice task: every captured sample from sample 0, so that any connection,
// also one opened after a reconnect, can send or resend any part of the audio.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/clock.h"
#include "core/wake_signal.h"
#include "failure/voice_failure.h"

namespace parlino::asr::parlino {

// 1,800 s at 16 kHz.
inline constexpr std::uint64_t kSourceBound = 28'800'000;

struct Source {
  std::vector<std::int16_t> samples;
  std::optional<rt::Clock::time_point> capture_ended_at;
  std::optional<failure::VoiceFailure> failure;
  std::optional<rt::Clock::time_point> recovery_deadline;  // set once by the session budget

  // Appends a chunk unless it would take the buffer past the bound; false (and `failure` set to
  // ServiceError) when refused.
  bool append(std::span<const std::int16_t> chunk);
};

// The buffer behind its mutex, with the change notification its readers wait on.
struct SharedSource {
  mutable std::mutex m;
  Source source;
  rt::WakeSignal changed;

  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(m);
    return f(source);
  }
  template <class F>
  auto update(F&& f) {
    std::lock_guard lock(m);
    return f(source);
  }
};

}  // namespace parlino::asr::parlino
