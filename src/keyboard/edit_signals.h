// The two counters the watch of a field compares across polls: Return presses (without Shift) and
// new voice sessions. The keyboard engine's port moves them; they only grow.
#pragma once

#include <cstdint>

namespace parlino::keyboard {

void signal_enter();
void signal_voice_session();
std::uint64_t enter_signal();
std::uint64_t voice_session_signal();

}  // namespace parlino::keyboard
