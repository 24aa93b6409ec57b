// The target probe mode: one capture of the foreground target.
#pragma once

#include "core/error.h"

namespace parlino::context {

// Captures the foreground target once and logs what it found.
[[nodiscard]] Result<void> probe_target();

}  // namespace parlino::context
