// The focus identity the focus monitor publishes for the keyboard engine.
#pragma once

#include <cstdint>
#include <optional>

#include "keyboard/events.h"

namespace parlino::context {

// The last sample of the focus monitor, one per process. Any thread, without waiting.
// The foreground window number; 0 before the first sample or when none is known.
std::uint64_t foreground_window();
// The focus identity (a binding id, or the window number); none when unknown.
std::optional<keyboard::FocusedElement> focused_element();
// Publishes a sample: the identity before the window number.
void publish_focus(std::uint64_t window, std::uint64_t identity);
// Forgets the sample when `window` is its foreground window (it closed); whether it was.
bool forget_foreground(std::uint64_t window);

// Starts the "parlino-focus-monitor" thread unless it runs: publishes the focus identity every
// 50 ms, the identity before the window number.
void start_focus_monitor();
// Stops the thread and joins it: called before the window server's connection closes.
void stop_focus_monitor();
bool focus_monitor_running();

}  // namespace parlino::context
