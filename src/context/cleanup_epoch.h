// The cleanup-context epoch: advanced at the start of every account change; a capture begun under
// an older epoch is dropped when it is frozen.
#pragma once

#include <cstdint>

namespace parlino::context::cleanup {

// The current epoch (1 at the start) and its advance.
std::uint64_t cleanup_epoch();
void advance_cleanup_epoch();

}  // namespace parlino::context::cleanup
