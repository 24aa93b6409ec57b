// The audio probe of the command line: two short captures from the default input device.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/task.h"

namespace parlino::audio {

// Captures twice for at most 750 ms each; fails when a pass saw no first frame or no samples.
rt::Task<Result<void>> probe_audio(std::uint64_t max_session_seconds, std::uint32_t buffer_ms);

}  // namespace parlino::audio
