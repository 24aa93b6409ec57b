// The keyboard probe mode: installs and removes the global shortcut backend once.
#pragma once

#include "core/error.h"
#include "core/task.h"

namespace parlino::keyboard {

inline constexpr std::string_view kProbeFailedPrefix = "global shortcut probe failed: ";

// Starts an engine, waits 250 ms on the runtime's clock and reads the backend status: success
// when the backend is active, else the error with its reason.
rt::Task<Result<void>> probe_keyboard();

}  // namespace parlino::keyboard
