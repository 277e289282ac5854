#include "Emulator/Loader/SpinLoop.h"

#include <Zydis/Zydis.h>

namespace emu {

std::optional<SpinLoop> FindSpinLoop(std::span<const uint8_t> code, uint64_t base, uint64_t stop) {
  if (stop < base || stop - base >= code.size()) {
    return std::nullopt;
  }
  ZydisDecoder decoder;
  if (ZYAN_FAILED(ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64))) {
    return std::nullopt;
  }
  uint64_t at = stop;
  for (int step = 0; step < kMaxSpinLoopInstructions; step++) {
    if (at < base || at - base >= code.size()) {
      return std::nullopt;
    }
    const std::span<const uint8_t> rest = code.subspan(at - base);
    ZydisDecodedInstruction insn;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    if (ZYAN_FAILED(ZydisDecoderDecodeFull(&decoder, rest.data(), rest.size(), &insn, ops))) {
      return std::nullopt;
    }
    const uint64_t next = at + insn.length;
    switch (insn.meta.category) {
      case ZYDIS_CATEGORY_UNCOND_BR:
      case ZYDIS_CATEGORY_COND_BR: {
        const ZydisDecodedOperand &target_op = ops[0];
        if (target_op.type != ZYDIS_OPERAND_TYPE_IMMEDIATE || !target_op.imm.is_relative) {
          return std::nullopt;  // indirect: where it goes is in a register or in memory
        }
        const uint64_t target = next + static_cast<uint64_t>(target_op.imm.value.s);
        if (target <= stop) {
          if (target < base) {
            return std::nullopt;
          }
          return SpinLoop{.begin = target, .end = next};
        }
        // Forward: an unconditional jump is followed, a conditional one is
        // taken as falling through (the spin goes round, not out).
        at = insn.meta.category == ZYDIS_CATEGORY_UNCOND_BR ? target : next;
        break;
      }
      case ZYDIS_CATEGORY_RET:
        return std::nullopt;
      default:
        // A call comes back to the next instruction; everything else falls
        // through.
        at = next;
        break;
    }
  }
  return std::nullopt;
}

}  // namespace emu
