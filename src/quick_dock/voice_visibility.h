// The quick dock's side of the voice capsule: the flag that a voice capsule is on screen (the dock
// gives way while it is set) and the request to re-evaluate the dock's visibility.
#pragma once

#include <atomic>

namespace parlino::quick_dock {

inline std::atomic<bool> VOICE_IN_PROGRESS{false};

// Asks the dock to follow VOICE_IN_PROGRESS: give way (restore false) or come back (restore true).
void queue_voice_visibility(bool restore);

}  // namespace parlino::quick_dock
