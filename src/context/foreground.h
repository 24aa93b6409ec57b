// The focus identity the focus monitor publishes for the keyboard engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "keyboard/events.h"

namespace parlino::context {

// The last sample of the focus monitor, one per process (`focus_sample()`).
struct FocusSample {
  // Foreground window number; 0 before the first sample or when none is known.
  std::atomic<std::uint64_t> foreground{0};
  // Focus identity (a binding id, or the window number); 0 when unknown.
  std::atomic<std::uint64_t> focused{0};
};
FocusSample& focus_sample();

inline std::optional<keyboard::FocusedElement> focused_element() {
  auto id = focus_sample().focused.load(std::memory_order_acquire);
  if (id == 0) return std::nullopt;
  return keyboard::FocusedElement{id};
}

// Starts the "parlino-focus-monitor" thread unless it runs: publishes the focus identity every
// 50 ms, the identity before the window number.
void start_focus_monitor();
// Stops the thread and joins it: called before the window server's connection closes.
void stop_focus_monitor();
bool focus_monitor_running();

}  // namespace parlino::context
