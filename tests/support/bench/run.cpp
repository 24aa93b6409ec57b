/*
 * Runs the Google Benchmark cases the command line selects and turns their errors into an exit
 * status. A wrapper passes each reporter callback on to the library's display reporter and
 * remembers errors, which run_benchmarks asks about once the run is over.
 */
#include "support/bench/run.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace parlino::test {
namespace {

// The display reporter the command line chose, noting whether a run ended with an error.
class ErrorNotingReporter final : public benchmark::BenchmarkReporter {
 public:
  explicit ErrorNotingReporter(benchmark::BenchmarkReporter& display) : display_(display) {}
  bool ReportContext(const Context& context) override { return display_.ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    // The flag only goes from false to true, so an error in an early batch survives later batches
    // without one.
    for (const auto& run : runs) failed_ = failed_ || run.error_occurred;
    display_.ReportRuns(runs);
  }
  void Finalize() override { display_.Finalize(); }
  bool failed() const { return failed_; }

 private:
  benchmark::BenchmarkReporter& display_;
  bool failed_ = false;
};

}  // namespace

int run_benchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ErrorNotingReporter reporter(*benchmark::CreateDefaultDisplayReporter());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.failed() ? 1 : 0;
}

}  // namespace parlino::test
