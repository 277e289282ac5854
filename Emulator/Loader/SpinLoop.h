// The loop an image was spinning in when the watchdog stopped it.
//
// A dead loop (`while (flag == 0) { pause; }`) is a few instructions, and
// the watchdog's signal lands on whichever of them is executing: mostly the
// backward jump right after `pause`, sometimes the test or the `jne` before
// it. Reporting that instruction would make the same hang read differently
// from run to run. Traps.cpp reports the loop instead: decoded forward from
// the stopped instruction to the first branch that jumps back to it or
// before it, the loop is [the branch's target, the end of the branch). Every
// instruction of the loop's body yields the same range, so the report is the
// same on every run, and its start is where a debugger sets its breakpoint.
//
// Pure function over the bytes: the caller hands it the image's code from
// some start address; no process memory is read here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace emu {

struct SpinLoop {
  uint64_t begin = 0;  // first instruction of the loop (the backward branch's target)
  uint64_t end = 0;    // one past the backward branch
};

// `code` holds the bytes from address `base` on; `stop` is the stopped
// instruction, base <= stop < base + code.size(). The walk follows
// fall-through (a call counts as coming back) and forward unconditional
// jumps for at most kMaxSpinLoopInstructions instructions, and gives up
// (nullopt) on a return, an indirect jump, undecodable bytes, or a target
// outside `code`.
std::optional<SpinLoop> FindSpinLoop(std::span<const uint8_t> code, uint64_t base, uint64_t stop);

constexpr int kMaxSpinLoopInstructions = 64;

}  // namespace emu
