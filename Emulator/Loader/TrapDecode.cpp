// Decoder for the emulated privileged instructions; see TrapDecode.h.
#include "Emulator/Loader/TrapDecode.h"

#include "Emulator/Common/Text.h"

namespace emu {

namespace {

constexpr uint8_t kOperandSizePrefix = 0x66;  // 16-bit operand for the wide port forms
constexpr uint8_t kInAlImm = 0xE4;            // E5: in ax/eax, imm8
constexpr uint8_t kOutImmAl = 0xE6;           // E7: out imm8, ax/eax
constexpr uint8_t kInAlDx = 0xEC;             // ED: in ax/eax, dx
constexpr uint8_t kOutDxAl = 0xEE;            // EF: out dx, ax/eax
constexpr uint8_t kHlt = 0xF4;
constexpr uint8_t kCli = 0xFA;
constexpr uint8_t kSti = 0xFB;
constexpr uint8_t kTwoByteEscape = 0x0F;
constexpr uint8_t kRdtsc = 0x31;   // 0F 31
constexpr uint8_t kGroup7 = 0x01;  // 0F 01 F9: rdtscp
constexpr uint8_t kRdtscpModRm = 0xF9;

}  // namespace

std::optional<TrappedInstruction> DecodeTrappedInstruction(std::span<const uint8_t> code) {
  size_t at = 0;
  const bool operand16 = !code.empty() && code[0] == kOperandSizePrefix;
  if (operand16) {
    at = 1;
  }
  if (at >= code.size()) {
    return std::nullopt;
  }
  const uint8_t op = code[at];
  const uint8_t wide = operand16 ? 2 : 4;
  switch (op) {
    case kInAlImm:
    case kInAlImm + 1:
    case kOutImmAl:
    case kOutImmAl + 1: {
      if (at + 1 >= code.size()) {
        return std::nullopt;
      }
      const bool in = op == kInAlImm || op == kInAlImm + 1;
      return TrappedInstruction{in ? TrappedKind::PortIn : TrappedKind::PortOut, static_cast<uint8_t>(at + 2),
                                static_cast<uint8_t>((op & 1) ? wide : 1), false, code[at + 1]};
    }
    case kInAlDx:
    case kInAlDx + 1:
    case kOutDxAl:
    case kOutDxAl + 1: {
      const bool in = op == kInAlDx || op == kInAlDx + 1;
      return TrappedInstruction{in ? TrappedKind::PortIn : TrappedKind::PortOut, static_cast<uint8_t>(at + 1),
                                static_cast<uint8_t>((op & 1) ? wide : 1), true, 0};
    }
    default:
      break;
  }
  if (operand16) {
    return std::nullopt;  // the prefix means nothing on the remaining forms
  }
  switch (op) {
    case kCli:
      return TrappedInstruction{TrappedKind::Cli, 1};
    case kSti:
      return TrappedInstruction{TrappedKind::Sti, 1};
    case kHlt:
      return TrappedInstruction{TrappedKind::Hlt, 1};
    case kTwoByteEscape:
      if (code.size() >= 2 && code[1] == kRdtsc) {
        return TrappedInstruction{TrappedKind::Rdtsc, 2};
      }
      if (code.size() >= 3 && code[1] == kGroup7 && code[2] == kRdtscpModRm) {
        return TrappedInstruction{TrappedKind::Rdtscp, 3};
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

uint64_t MergePortRead(uint64_t rax, uint32_t width, uint32_t value) {
  if (width >= 4) {
    return value;  // 32-bit destination: the upper half of RAX is cleared
  }
  const uint64_t mask = WidthMask(width);
  return (rax & ~mask) | (value & mask);
}

uint32_t PortWriteValue(uint64_t rax, uint32_t width) { return static_cast<uint32_t>(rax & WidthMask(width)); }

}  // namespace emu
