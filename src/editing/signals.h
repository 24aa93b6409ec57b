// Process-wide counters that post-insert learning watches.
#pragma once

#include <atomic>
#include <cstdint>

namespace parlino::editing {

// Every Enter press without Shift.
inline std::atomic<std::uint64_t> ENTER_SIGNAL{0};
// Every immediate dictation start outside a practice run.
inline std::atomic<std::uint64_t> VOICE_SESSION_SIGNAL{0};

}  // namespace parlino::editing
