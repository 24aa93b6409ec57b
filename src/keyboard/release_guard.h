// The release guard: every 250 ms while a press is held it looks at that press and, once it has
// lasted 10 s, logs the residual state of its keys; with no press held it sleeps until one starts.
// It only observes; lost releases are repaired by the tap.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "keyboard/events.h"
#include "keyboard/stop_signal.h"

namespace parlino::keyboard::release_guard {

inline constexpr std::string_view kTarget = "parlino_client::keyboard::release_guard";

// One check of the held press; remembers the last check it logged.
class Guard {
 public:
  void tick();
  // No press is held (a hook state that is busy counts as one held).
  bool idle() const;

 private:
  struct Logged {
    std::uint64_t family_id, primary, secondary;
    Instant started_at;
    std::string_view status;
    bool operator==(const Logged&) const = default;
  };
  std::optional<Logged> last_;
};

// Starts the "parlino-release-guard" thread, which ends as soon as `stop` is requested; the caller
// joins it.
[[nodiscard]] Result<std::thread> start(std::shared_ptr<StopSignal> stop);

// A new press began (any thread, also under the hook state's lock): wakes a sleeping guard.
void press_started();

}  // namespace parlino::keyboard::release_guard
