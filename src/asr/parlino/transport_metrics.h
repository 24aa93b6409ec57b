// How long one transport epoch's audio waited and how much of it was sent; reported into the
// session metrics and the log when the epoch ends.
#pragma once

#include <cstdint>
#include <optional>

#include "core/clock.h"
#include "core/time.h"

namespace parlino::asr::parlino {

struct SessionContext;

struct TransportMetrics {
  std::optional<rt::Clock::time_point> ack_wait_start;
  std::uint64_t queued_samples = 0;
  std::uint64_t flushed_samples = 0;
  std::uint64_t pcm_frames_queued = 0;
  std::uint64_t pcm_frames_sent = 0;
  std::uint64_t audio_backlog_peak_samples = 0;
  std::uint64_t audio_inflight_peak_samples = 0;
  std::optional<rt::Clock::time_point> wait_start;
  bool window_wait = false;
  bool ack_wait = false;
  bool sendable_idle = false;
  rt::Clock::duration audio_window_wait{};
  rt::Clock::duration audio_ack_wait{};
  rt::Clock::duration audio_write_wait{};
  rt::Clock::duration audio_sendable_idle{};
  rt::Clock::duration ack_gap_max{};

  // Closes the current interval (adding it to what it counted as) and opens the next.
  void wait_state(bool window, bool ack, bool idle);
  // Closes an open acknowledgement wait, keeping the longest; opens a new one when `restart`.
  void ack_progress(bool restart);
  // Writes the epoch into the session metrics and the log.
  void report(const SessionContext& context, std::uint64_t socket_epoch, std::uint64_t local_epoch,
              std::uint64_t acknowledged_samples);
  // Back to zero for a new epoch; the current wait flags stay.
  void clear_epoch();
};

}  // namespace parlino::asr::parlino
