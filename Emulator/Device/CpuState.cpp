#include "Emulator/Device/CpuState.h"

#include <x86intrin.h>

#include "Emulator/Device/Clock.h"

namespace emu {

namespace {
// What a debugger writes into the loop word to let the image go on.
constexpr UINTN kDeadLoopReleased = 1;
}  // namespace

uint64_t CpuState::ReadTsc() const {
  if (tsc_) {
    return tsc_();
  }
  return clock_ != nullptr ? clock_->ReadTsc() : __rdtsc();
}

void CpuState::Pause() {
  pauses_++;
  if (clock_ != nullptr) {
    clock_->Pause();
  }
  if (pause_hook_) {
    pause_hook_();
  }
}

void CpuState::DeadLoopEntered(volatile UINTN *loop_word) {
  dead_loop_entries_++;
  dead_loop_word_ = loop_word;
  if (release_dead_loop_) {
    ReleaseDeadLoop();
  }
}

void CpuState::ReleaseDeadLoop() {
  if (dead_loop_word_ != nullptr) {
    *dead_loop_word_ = kDeadLoopReleased;
  }
}

}  // namespace emu
