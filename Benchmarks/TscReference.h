// The host's own TSC rate, measured over a long window against
// CLOCK_MONOTONIC_RAW: the reference the calibration benchmarks compare the
// image's 1 ms measurement with.
#pragma once

#include <time.h>
#include <x86intrin.h>

#include <cstdint>

namespace bench {

inline uint64_t MonotonicRawNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
}

inline double ReferenceTscHz(double seconds) {
  uint64_t t0 = MonotonicRawNs();
  uint64_t c0 = __rdtsc();
  while (MonotonicRawNs() - t0 < static_cast<uint64_t>(seconds * 1e9)) {
  }
  uint64_t c1 = __rdtsc();
  uint64_t t1 = MonotonicRawNs();
  return static_cast<double>(c1 - c0) * 1e9 / static_cast<double>(t1 - t0);
}

}  // namespace bench
