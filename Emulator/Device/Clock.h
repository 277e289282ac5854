// The time base of the emulated platform: what the processor's time-stamp
// counter and the PCH's ACPI power-management timer count.
//
// Two kinds:
//   - RealClock: the host's own time. The TSC is the processor's rdtsc, and
//     time for the PM timer is CLOCK_MONOTONIC_RAW (not slewed by NTP, like
//     the crystal that drives the real timer), counted from the clock's
//     construction so a configured timer offset means the same on every run.
//   - VirtualClock: a deterministic time in nanoseconds that only the
//     emulation moves. Every port access, TSC read and pause costs a set
//     number of nanoseconds, roughly what it takes on real hardware, so a
//     calibration loop that polls a timer port against the TSC measures the
//     configured TSC rate and measures it identically on every run.
//
// The DeviceModel owns the clock in use (a RealClock unless the platform
// installs another); DeviceModel::PortRead/PortWrite report port accesses,
// CpuState reports TSC reads and pauses, AcpiPmTimer reads Nanoseconds().
// Single-threaded, like the rest of the model.
#pragma once

#include <cstdint>
#include <memory>

namespace emu {

enum class ClockKind { Real, Virtual };

constexpr uint64_t kNanosecondsPerSecond = 1'000'000'000;

// floor(ns x hz / 1e9) in exact integer arithmetic: ticks of an `hz` counter
// after `ns` nanoseconds. Kept to the low 64 bits, as a 64-bit counter wraps.
constexpr uint64_t TicksAfter(uint64_t ns, uint64_t hz) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(ns) * hz / kNanosecondsPerSecond);
}

class Clock {
 public:
  virtual ~Clock() = default;
  virtual ClockKind Kind() const = 0;
  // Time since the clock began; looking costs no emulated time.
  virtual uint64_t Nanoseconds() const = 0;
  // The processor executes rdtsc.
  virtual uint64_t ReadTsc() = 0;
  // The processor spent time on a port access / a pause instruction.
  virtual void PortAccess() {}
  virtual void Pause() {}
};

class RealClock final : public Clock {
 public:
  RealClock();
  ClockKind Kind() const override { return ClockKind::Real; }
  uint64_t Nanoseconds() const override;
  uint64_t ReadTsc() override;

 private:
  uint64_t start_ns_;
};

class VirtualClock final : public Clock {
 public:
  // An uncached port read on a PCH is about a microsecond; rdtsc and pause
  // take a few tens of cycles.
  static constexpr uint64_t kDefaultPortAccessNs = 1000;
  static constexpr uint64_t kDefaultTscReadNs = 20;
  static constexpr uint64_t kDefaultPauseNs = 10;
  static constexpr uint64_t kDefaultTscHz = 2'400'000'000;

  explicit VirtualClock(uint64_t tsc_hz = kDefaultTscHz) : tsc_hz_(tsc_hz) {}

  ClockKind Kind() const override { return ClockKind::Virtual; }
  uint64_t Nanoseconds() const override { return now_ns_; }
  // Costs the TSC read first: the value is the time the read completes.
  uint64_t ReadTsc() override;
  void PortAccess() override { Advance(port_access_ns_); }
  void Pause() override { Advance(pause_ns_); }

  // Moves time on (wrapping after 584 years, as the counters would).
  void Advance(uint64_t ns) { now_ns_ += ns; }
  // The counter now, without the cost of a read.
  uint64_t Tsc() const { return TicksAfter(now_ns_, tsc_hz_); }

  uint64_t TscHz() const { return tsc_hz_; }
  void SetTscHz(uint64_t hz) { tsc_hz_ = hz; }
  void SetPortAccessCost(uint64_t ns) { port_access_ns_ = ns; }
  void SetTscReadCost(uint64_t ns) { tsc_read_ns_ = ns; }
  void SetPauseCost(uint64_t ns) { pause_ns_ = ns; }

 private:
  uint64_t now_ns_ = 0;
  uint64_t tsc_hz_;
  uint64_t port_access_ns_ = kDefaultPortAccessNs;
  uint64_t tsc_read_ns_ = kDefaultTscReadNs;
  uint64_t pause_ns_ = kDefaultPauseNs;
};

// A clock of `kind`; `tsc_hz` is the virtual clock's rate (the real one has
// the host's).
std::unique_ptr<Clock> MakeClock(ClockKind kind, uint64_t tsc_hz = VirtualClock::kDefaultTscHz);

}  // namespace emu
