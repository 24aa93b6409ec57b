// The process entry: role selection, start-up sequence and exit status.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "core/error.h"

namespace parlino::entry {

// The update-health token of "--parlino-update-health=<64 lower-case hex digits>" among the launch
// arguments; none when absent; an error when malformed or given twice.
[[nodiscard]] Result<std::optional<std::string>> update_health_value(std::span<const std::string> args);

// Runs the process and returns its exit status (0, 1 or 101).
int run_process(int argc, char** argv);

}  // namespace parlino::entry
