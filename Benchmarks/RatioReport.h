// Console output of a benchmark program plus the comparisons that matter:
// after all benchmarks ran, one line per ratio of two of them ("ReadPirq
// through the image is 1.4x a bare byte read"), with its target if it has
// one. The run-benchmarks script greps these lines for its summary.
//
// Called by the main() of each benchmark program in place of the usual
// Initialize + RunSpecifiedBenchmarks pair.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct Ratio {
  std::string label;      // what the line says, e.g. "image ReadPirq / window byte read"
  std::string numerator;  // benchmark function names, without arguments or min_time
  std::string denominator;
  double target = 0;  // at most this many times; 0: no target
};

// Runs the benchmarks selected by the command line, prints the console report
// and then the ratios whose two benchmarks both ran. Returns main()'s status
// (a ratio over its target is reported, not an error).
int RunBenchmarksWithRatios(int argc, char **argv, const std::vector<Ratio> &ratios);

}  // namespace bench
