// The runtime clock: every runtime timer and every "now" that must follow paused time uses it.
#pragma once

#include <chrono>

namespace parlino::rt {

// A steady clock. Instants count the same ticks from the same epoch as std::chrono::steady_clock,
// so durations mix freely. Under a runtime created with paused time, now() is that runtime's
// virtual time, which moves only through advance() or auto-advance. The runtime consulted is the
// one whose worker thread calls, otherwise the process-wide current runtime.
struct Clock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock, duration>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

}  // namespace parlino::rt
