// Core may keep process-wide state.
#pragma once
#include <atomic>
inline std::atomic<int> CORE_COUNTER{0};
