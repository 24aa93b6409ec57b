// The focus identity the focus monitor publishes for the keyboard engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "keyboard/events.h"

namespace parlino::context {

// Foreground window number of the last sample; 0 before the first or when none is known.
extern std::atomic<std::uint64_t> FOREGROUND;
// Focus identity of the last sample (a binding id, or the window number); 0 when unknown.
extern std::atomic<std::uint64_t> FOCUSED;

inline std::optional<keyboard::FocusedElement> focused_element() {
  auto id = FOCUSED.load(std::memory_order_acquire);
  if (id == 0) return std::nullopt;
  return keyboard::FocusedElement{id};
}

// Starts the "parlino-focus-monitor" thread once per process: publishes the focus identity
// every 50 ms, the identity before the window number.
void start_focus_monitor();

}  // namespace parlino::context
