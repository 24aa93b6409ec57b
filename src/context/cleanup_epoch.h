// The cleanup-context epoch: advanced at the start of every account change; a capture begun under
// an older epoch is dropped when it is frozen.
#pragma once

#include <atomic>
#include <cstdint>

namespace parlino::context::cleanup {

inline std::atomic<std::uint64_t> EPOCH{1};

}  // namespace parlino::context::cleanup
