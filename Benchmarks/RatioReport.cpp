#include "Benchmarks/RatioReport.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>

namespace bench {

namespace {

double NanosecondsPerUnit(benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kSecond:
      return 1e9;
    case benchmark::kMillisecond:
      return 1e6;
    case benchmark::kMicrosecond:
      return 1e3;
    default:
      return 1;
  }
}

// The console reporter, also keeping each benchmark's real time per
// iteration. With repetitions, the fastest repetition counts: noise only
// ever adds time.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  explicit CollectingReporter(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      // Aggregate rows such as mean or median are not measurements of their own, and a failed or
      // zero-iteration run has no usable time, so none may enter the map.
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) {
        continue;
      }
      double ns = run.GetAdjustedRealTime() * NanosecondsPerUnit(run.time_unit);
      // The key is the function name alone, so runs with different arguments share one entry.
      // emplace leaves an existing entry untouched: 12 ns followed by 10 ns stores 10, and a later
      // 11 changes nothing.
      auto [it, inserted] = ns_per_iteration_.emplace(run.run_name.function_name, ns);
      if (!inserted && ns < it->second) {
        it->second = ns;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  const std::map<std::string, double> &Times() const { return ns_per_iteration_; }

 private:
  std::map<std::string, double> ns_per_iteration_;
};

// Colour as the library's own console reporter chooses it: on for a
// terminal, unless --benchmark_color says otherwise.
benchmark::ConsoleReporter::OutputOptions ConsoleOptions(int argc, char **argv) {
  bool color = isatty(STDOUT_FILENO) != 0;
  constexpr char kColorFlag[] = "--benchmark_color=";
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], kColorFlag, sizeof(kColorFlag) - 1) == 0) {
      const char *value = argv[i] + sizeof(kColorFlag) - 1;
      if (std::strcmp(value, "auto") != 0) {
        // Only these three spellings turn colour on; another value, except auto, turns it off even
        // on a terminal.
        color = std::strcmp(value, "true") == 0 || std::strcmp(value, "yes") == 0 || std::strcmp(value, "1") == 0;
      }
    }
  }
  return color ? benchmark::ConsoleReporter::OO_Defaults : benchmark::ConsoleReporter::OO_Tabular;
}

}  // namespace

int RunBenchmarksWithRatios(int argc, char **argv, const std::vector<Ratio> &ratios) {
  CollectingReporter reporter(ConsoleOptions(argc, argv));  // before Initialize consumes the flags
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto &times = reporter.Times();
  for (const Ratio &ratio : ratios) {
    auto num = times.find(ratio.numerator);
    auto den = times.find(ratio.denominator);
    if (num == times.end() || den == times.end() || den->second <= 0) {
      continue;  // filtered out or failed: nothing to compare
    }
    double value = num->second / den->second;
    std::printf("ratio %-46s %6.2fx  (%.2f ns / %.2f ns)", ratio.label.c_str(), value, num->second, den->second);
    if (ratio.target > 0) {
      std::printf("  target <= %gx: %s", ratio.target, value <= ratio.target ? "met" : "MISSED");
    }
    std::printf("\n");
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace bench
