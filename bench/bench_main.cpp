// The benchmarks' main: runs them as Google Benchmark's own main does, and fails the run (exit
// status 1) when any benchmark stopped with an error, which is how a benchmark says that it
// missed its goal or its table. Google Benchmark's own main exits 0 either way.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

namespace {

class FailureCounter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.error_occurred) ++failed;
    ConsoleReporter::ReportRuns(runs);
  }
  int failed = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  FailureCounter console;
  benchmark::RunSpecifiedBenchmarks(&console);
  benchmark::Shutdown();
  if (console.failed == 0) return 0;
  std::fprintf(stderr, "%d benchmark run(s) missed their goal or table\n", console.failed);
  return 1;
}
