// The main of every benchmark that has none of its own.
#include "support/bench/run.h"

int main(int argc, char** argv) { return parlino::test::run_benchmarks(argc, argv); }
