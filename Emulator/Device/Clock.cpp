/*
 * Supplies the platform's time either from the host's raw monotonic clock and rdtsc, or from a
 * nanosecond count that moves only when an operation is charged to it.
 */
#include "Emulator/Device/Clock.h"

#include <time.h>
#include <x86intrin.h>

#include <cstdio>
#include <cstdlib>

namespace emu {

namespace {
uint64_t MonotonicRawNs() {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC_RAW, &now) != 0) {
    // Linux has had this clock since 2.6.28; without it there is no time base.
    std::perror("emu::RealClock: clock_gettime(CLOCK_MONOTONIC_RAW)");
    std::abort();
  }
  return static_cast<uint64_t>(now.tv_sec) * kNanosecondsPerSecond + static_cast<uint64_t>(now.tv_nsec);
}
}  // namespace

RealClock::RealClock() : start_ns_(MonotonicRawNs()) {}

uint64_t RealClock::Nanoseconds() const { return MonotonicRawNs() - start_ns_; }

uint64_t RealClock::ReadTsc() { return __rdtsc(); }

uint64_t VirtualClock::ReadTsc() {
  // Charged before the value is taken: with the defaults of 20 ns and 2.4 GHz, the first read of a
  // fresh clock returns 48.
  Advance(tsc_read_ns_);
  return Tsc();
}

std::unique_ptr<Clock> MakeClock(ClockKind kind, uint64_t tsc_hz) {
  if (kind == ClockKind::Virtual) {
    return std::make_unique<VirtualClock>(tsc_hz);
  }
  return std::make_unique<RealClock>();
}

}  // namespace emu
