// The image's loads and stores into a trapped window, decoded and carried
// out on a register file.
//
// When the runner traces the real image's memory-mapped I/O, the PCR and
// PCI Express windows are mapped with no access rights, so every instruction
// that touches them faults. Traps.cpp hands the bytes at RIP and the saved
// registers to EmulateMemoryInstruction, which decodes the instruction
// (Zydis: allocation-free, so it may run in the signal handler), computes
// the effective address, performs the memory side through a MemoryBus, puts
// the results into the registers and RFLAGS as the processor would, and
// advances RIP. Pure functions over the arguments, no state: the tests run
// them on encoded byte strings and a register file of their own.
//
// Emulated forms, each at 8, 16, 32 and 64 bits where the encoding has it:
//   mov between register and memory, mov of an immediate to memory, and the
//     moffs forms (A0..A3); high-byte registers AH..BH and the REX registers
//   movzx, movsx, movsxd from memory
//   add, sub, and, or, xor, cmp, test with a memory operand (either side, or
//     an immediate); the arithmetic flags are the host processor's own for
//     the same operation at the same width
//   stos and movs, with or without rep, either direction of DF
// Anything else (lock, xchg, adc, segment overrides, 32-bit addressing, ...)
// is refused and left to the caller to report: never run wrongly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace emu {

// The general registers in encoding order (RAX, RCX, RDX, RBX, RSP, RBP, RSI,
// RDI, R8..R15), then RIP and RFLAGS.
struct CpuRegisters {
  static constexpr size_t kRax = 0, kRcx = 1, kRdx = 2, kRbx = 3, kRsp = 4, kRbp = 5, kRsi = 6, kRdi = 7;

  uint64_t gpr[16] = {};
  uint64_t rip = 0;
  uint64_t rflags = 0;
};

// RFLAGS bits the emulated arithmetic sets: CF, PF, AF, ZF, SF, OF.
constexpr uint64_t kArithmeticFlags = 0x8D5;
constexpr uint64_t kDirectionFlag = 0x400;

// The memory side of an emulated instruction. False refuses the access (the
// instruction then counts as not emulated; what it already did stays done).
class MemoryBus {
 public:
  virtual ~MemoryBus() = default;
  virtual bool Read(uint64_t address, uint32_t width, uint64_t &value) = 0;
  virtual bool Write(uint64_t address, uint32_t width, uint64_t value) = 0;
};

enum class MemoryOutcome : uint8_t {
  Done,         // emulated; registers and RIP updated
  NotDecoded,   // the bytes are no valid instruction (or are cut off)
  Unsupported,  // a valid instruction this emulation does not carry out
  Refused,      // the bus refused an access
};

struct MemoryStep {
  MemoryOutcome outcome = MemoryOutcome::NotDecoded;
  uint8_t length = 0;  // of the decoded instruction
};

// The longest x86 instruction.
constexpr size_t kMaxInstructionLength = 15;

// `code` is the bytes at regs.rip (up to kMaxInstructionLength). On Done,
// `regs` holds the state after the instruction; otherwise it is unchanged
// (apart from what a refused string instruction already did).
MemoryStep EmulateMemoryInstruction(std::span<const uint8_t> code, CpuRegisters &regs, MemoryBus &bus);

// The effective address of the first memory operand of the instruction at
// the start of `code` with `regs` (RIP-relative forms count from the end of
// the instruction); false when there is none or it cannot be computed.
bool EffectiveAddress(std::span<const uint8_t> code, const CpuRegisters &regs, uint64_t &address);

}  // namespace emu
