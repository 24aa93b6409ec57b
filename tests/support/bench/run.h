#pragma once

namespace parlino::test {

// Runs the benchmarks the command line selects with the console reporter. Returns 1 when an
// argument is not understood or a benchmark ended with an error (SkipWithError), else 0, so that a
// benchmark that could not measure what it measures fails its run.
int run_benchmarks(int argc, char** argv);

}  // namespace parlino::test
