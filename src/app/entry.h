// The process entry: role selection, start-up sequence and exit status.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "core/error.h"

namespace parlino::app::entry {

// The update-health token of "--parlino-update-health=<64 lower-case hex digits>" among the launch
// arguments; none when absent; an error when malformed or given twice.
[[nodiscard]] Result<std::optional<std::string>> update_health_value(std::span<const std::string> args);

// Sets what the web engine's processes inherit, before any thread starts, each unless the user set
// the variable already:
//   - Mesa's software rasterizer (a desktop without GPU drivers) draws with two threads instead of
//     one per core (LP_NUM_THREADS). The windows are small and mostly still, and a draw of the
//     capsule's level, 30 a second, woke every one of those threads.
//   - the allocator tuning this process gives itself (GLIBC_TUNABLES): the web process's painting
//     threads each kept an arena of their own, some 50 MB in all while idle.
void prepare_engine_environment();

// Runs the process and returns its exit status (0, 1 or 101).
int run_process(int argc, char** argv);

}  // namespace parlino::app::entry
