// The processor as the host build of the firmware sees it: breakpoints,
// the interrupt flag, the time-stamp counter, pause, and the dead loop.
//
// Owned by DeviceModel and reached through HostCpuIo.cpp and the image
// host's trapped rdtsc; tests set it up (a deterministic TSC, a pause hook,
// whether the dead loop is released) and read back what the firmware did.
// The TSC and pause go to the model's clock (Clock.h), so a virtual clock
// sees the processor spend its time.
#pragma once

#include <cstdint>
#include <functional>

#include "Uefi/UefiBaseType.h"

namespace emu {

class Clock;

class CpuState {
 public:
  using TscSource = std::function<uint64_t()>;
  using PauseHook = std::function<void()>;

  // CpuBreakpoint(): counted, nothing else happens (no debugger attached).
  void Breakpoint() { breakpoints_++; }
  uint64_t Breakpoints() const { return breakpoints_; }

  // The interrupt flag. Boot services run with interrupts enabled at
  // TPL_APPLICATION, so that is the state after reset of the model.
  void SetInterruptsEnabled(bool enabled) { interrupts_enabled_ = enabled; }
  bool InterruptsEnabled() const { return interrupts_enabled_; }

  // The clock's counter (the real processor counter with no clock) unless a
  // test installs its own source, which then answers instead; an empty
  // source gives the clock back.
  uint64_t ReadTsc() const;
  void SetTscSource(TscSource source) { tsc_ = std::move(source); }
  // The model's clock; not owned, null for none.
  void SetClock(Clock *clock) { clock_ = clock; }

  // Counted, costs the clock a pause, then the hook runs.
  void Pause();
  uint64_t Pauses() const { return pauses_; }
  void SetPauseHook(PauseHook hook) { pause_hook_ = std::move(hook); }

  // The image entered its dead loop. By default the model plays a debugger
  // that writes 1 into the loop word at once, so a host test carries on after
  // the loop; with release off the word stays 0 until ReleaseDeadLoop() (a
  // pause hook may call it, or nothing, to leave the loop spinning).
  void DeadLoopEntered(volatile UINTN *loop_word);
  void SetReleaseDeadLoop(bool release) { release_dead_loop_ = release; }
  uint64_t DeadLoopEntries() const { return dead_loop_entries_; }
  volatile UINTN *DeadLoopWord() const { return dead_loop_word_; }
  void ReleaseDeadLoop();

 private:
  uint64_t breakpoints_ = 0;
  bool interrupts_enabled_ = true;
  TscSource tsc_;
  Clock *clock_ = nullptr;
  uint64_t pauses_ = 0;
  PauseHook pause_hook_;
  bool release_dead_loop_ = true;
  uint64_t dead_loop_entries_ = 0;
  volatile UINTN *dead_loop_word_ = nullptr;
};

}  // namespace emu
