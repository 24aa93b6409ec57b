// The count of capsule sessions: it grows by 1 each time a voice or rewrite-processing session
// begins on the capsule. A card stored under one value is stale once it moved on.
#pragma once

#include <atomic>
#include <cstdint>

namespace parlino::quick_dock {

inline std::atomic<std::uint64_t> CAPSULE_GENERATION{0};

}  // namespace parlino::quick_dock
