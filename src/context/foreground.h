// The focus identity the focus monitor publishes for the keyboard engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace parlino::context {

// How long after its last use a binding names its window's focus (`Registry::recent`).
inline constexpr std::chrono::milliseconds kRecentUse{250};

// The focused element of the foreground window, as the focus monitor publishes it; opaque to the
// keyboard engine.
struct FocusedElement {
  std::uint64_t id = 0;
  bool operator==(const FocusedElement&) const = default;
};

// The last sample of the focus monitor, one per process. Any thread, without waiting.
// The foreground window number; 0 before the first sample or when none is known.
std::uint64_t foreground_window();
// The focus identity (a binding id, or the window number); none when unknown.
std::optional<FocusedElement> focused_element();
// Publishes a sample: the identity before the window number.
void publish_focus(std::uint64_t window, std::uint64_t identity);
// Forgets the sample when `window` is its foreground window (it closed); whether it was.
bool forget_foreground(std::uint64_t window);

// Starts the "parlino-focus-monitor" thread unless it runs: publishes the focus identity, the
// identity before the window number, whenever the window server announces a change of the active
// window or the window stack (every 50 ms where it announces none).
void start_focus_monitor();
// Asks the monitor for a new sample now: a binding was used, which names the focus for a while.
void wake_focus_monitor();
// Stops the thread and joins it: called before the window server's connection closes.
void stop_focus_monitor();
bool focus_monitor_running();

}  // namespace parlino::context
