// The process entry: role selection, start-up sequence and exit status.
#pragma once

namespace parlino::entry {

// Runs the process and returns its exit status (0, 1 or 101).
int run_process(int argc, char** argv);

}  // namespace parlino::entry
