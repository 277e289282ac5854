// Decoding of the few privileged instructions the trap handler emulates.
//
// The driver image runs in user mode, so its port I/O, cli/sti, hlt and
// (when the TSC is made to trap) rdtsc/rdtscp raise a general protection
// fault. Traps.cpp reads the bytes at the faulting RIP, asks this decoder
// what they are, and emulates them with the register rules below. Pure
// functions, no state: the parser tests cover them directly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace emu {

enum class TrappedKind : uint8_t { PortIn, PortOut, Cli, Sti, Hlt, Rdtsc, Rdtscp };

struct TrappedInstruction {
  TrappedKind kind;
  uint8_t length;           // bytes to advance RIP by
  uint8_t width = 0;        // port accesses: 1, 2 or 4 bytes
  bool port_in_dx = false;  // port accesses: port in DX rather than an imm8
  uint8_t imm_port = 0;     // port accesses with an imm8
};

// Instruction bytes longer than this cannot be anything we emulate.
constexpr size_t kMaxTrappedInstructionLength = 3;

// nullopt for anything that is not one of the emulated forms (or is cut off
// by the end of `code`).
std::optional<TrappedInstruction> DecodeTrappedInstruction(std::span<const uint8_t> code);

// RAX after `in` of `width` bytes: 8- and 16-bit reads replace only AL/AX,
// a 32-bit read zero-extends into the whole of RAX, as the processor does.
uint64_t MergePortRead(uint64_t rax, uint32_t width, uint32_t value);

// The value `out` of `width` bytes sends: the low bytes of RAX.
uint32_t PortWriteValue(uint64_t rax, uint32_t width);

}  // namespace emu
