// Emulation of the instructions that touch a trapped window; see MemoryOperand.h.
#include "Emulator/Loader/MemoryOperand.h"

#include <Zydis/Zydis.h>

#include "Emulator/Common/Text.h"

namespace emu {

namespace {

struct Decoded {
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
};

bool Decode(std::span<const uint8_t> code, Decoded &out) {
  ZydisDecoder decoder;
  if (ZYAN_FAILED(ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64))) {
    return false;
  }
  return ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, code.data(), code.size(), &out.insn, out.ops));
}

uint64_t SignExtend(uint64_t value, uint32_t from_width) {
  if (from_width >= 8) {
    return value;
  }
  const uint32_t shift = 64 - 8 * from_width;
  return static_cast<uint64_t>(static_cast<int64_t>(value << shift) >> shift);
}

// ---- Registers --------------------------------------------------------------

struct RegisterRef {
  size_t index;    // into CpuRegisters::gpr
  uint32_t width;  // bytes
  bool high_byte;  // AH, CH, DH, BH
};

bool GeneralRegister(ZydisRegister reg, RegisterRef &out) {
  const ZydisRegisterClass cls = ZydisRegisterGetClass(reg);
  if (cls != ZYDIS_REGCLASS_GPR8 && cls != ZYDIS_REGCLASS_GPR16 && cls != ZYDIS_REGCLASS_GPR32 &&
      cls != ZYDIS_REGCLASS_GPR64) {
    return false;
  }
  const ZydisRegister full = ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, reg);
  const ZyanI8 id = ZydisRegisterGetId(full);
  if (id < 0 || id > 15) {
    return false;
  }
  out.index = static_cast<size_t>(id);
  out.width = ZydisRegisterGetWidth(ZYDIS_MACHINE_MODE_LONG_64, reg) / 8;
  out.high_byte =
      reg == ZYDIS_REGISTER_AH || reg == ZYDIS_REGISTER_CH || reg == ZYDIS_REGISTER_DH || reg == ZYDIS_REGISTER_BH;
  return true;
}

uint64_t ReadRegister(const CpuRegisters &regs, const RegisterRef &r) {
  const uint64_t full = regs.gpr[r.index];
  return r.high_byte ? (full >> 8) & 0xFF : full & WidthMask(r.width);
}

// As the processor writes: 32-bit results clear the upper half, 8- and
// 16-bit ones leave the rest of the register alone.
void WriteRegister(CpuRegisters &regs, const RegisterRef &r, uint64_t value) {
  uint64_t &full = regs.gpr[r.index];
  if (r.high_byte) {
    full = (full & ~uint64_t{0xFF00}) | ((value & 0xFF) << 8);
  } else if (r.width == 4) {
    full = value & 0xFFFFFFFFu;
  } else {
    full = (full & ~WidthMask(r.width)) | (value & WidthMask(r.width));
  }
}

// ---- Effective address ------------------------------------------------------

bool Address(const Decoded &d, const ZydisDecodedOperand &op, const CpuRegisters &regs, uint64_t &address) {
  if (op.type != ZYDIS_OPERAND_TYPE_MEMORY || op.mem.type != ZYDIS_MEMOP_TYPE_MEM) {
    return false;
  }
  // FS and GS have bases of their own that the saved registers do not show.
  if (op.mem.segment == ZYDIS_REGISTER_FS || op.mem.segment == ZYDIS_REGISTER_GS) {
    return false;
  }
  if (d.insn.address_width != 64) {
    return false;
  }
  uint64_t ea = static_cast<uint64_t>(op.mem.disp.value);
  if (op.mem.base == ZYDIS_REGISTER_RIP) {
    ea += regs.rip + d.insn.length;
  } else if (op.mem.base != ZYDIS_REGISTER_NONE) {
    RegisterRef base;
    if (!GeneralRegister(op.mem.base, base) || base.width != 8) {
      return false;
    }
    ea += regs.gpr[base.index];
  }
  if (op.mem.index != ZYDIS_REGISTER_NONE) {
    RegisterRef index;
    if (!GeneralRegister(op.mem.index, index) || index.width != 8) {
      return false;
    }
    ea += regs.gpr[index.index] * op.mem.scale;
  }
  address = ea;
  return true;
}

// ---- Arithmetic on the host -------------------------------------------------

enum class AluOp { Add, Sub, And, Or, Xor };

// Runs `op` on the host at T's width and returns the result and RFLAGS after
// it. The stack pointer steps over the red zone before pushf, which would
// otherwise overwrite what the compiler keeps below RSP.
template <typename T>
T HostAlu(AluOp op, T a, T b, uint64_t &flags) {
#define LI_ALU(mnemonic)                                                                                \
  __asm__("lea -128(%%rsp), %%rsp\n\t" mnemonic " %2, %0\n\tpushfq\n\tpopq %1\n\tlea 128(%%rsp), %%rsp" \
          : "+r"(a), "=r"(flags)                                                                        \
          : "r"(b)                                                                                      \
          : "cc")
  switch (op) {
    case AluOp::Add:
      LI_ALU("add");
      break;
    case AluOp::Sub:
      LI_ALU("sub");
      break;
    case AluOp::And:
      LI_ALU("and");
      break;
    case AluOp::Or:
      LI_ALU("or");
      break;
    case AluOp::Xor:
      LI_ALU("xor");
      break;
  }
#undef LI_ALU
  return a;
}

uint64_t Alu(AluOp op, uint32_t width, uint64_t a, uint64_t b, uint64_t &rflags) {
  uint64_t flags = 0;
  uint64_t result = 0;
  switch (width) {
    case 1:
      result = HostAlu<uint8_t>(op, static_cast<uint8_t>(a), static_cast<uint8_t>(b), flags);
      break;
    case 2:
      result = HostAlu<uint16_t>(op, static_cast<uint16_t>(a), static_cast<uint16_t>(b), flags);
      break;
    case 4:
      result = HostAlu<uint32_t>(op, static_cast<uint32_t>(a), static_cast<uint32_t>(b), flags);
      break;
    default:
      result = HostAlu<uint64_t>(op, a, b, flags);
      break;
  }
  rflags = (rflags & ~kArithmeticFlags) | (flags & kArithmeticFlags);
  return result;
}

// ---- Operands ---------------------------------------------------------------

// Reads an explicit operand at its own width; an immediate comes sign-extended
// to 64 bits, for the caller to cut to the width of the other operand.
bool ReadOperand(const Decoded &d, const ZydisDecodedOperand &op, const CpuRegisters &regs, MemoryBus &bus,
                 uint64_t &value) {
  const uint32_t width = op.size / 8;
  switch (op.type) {
    case ZYDIS_OPERAND_TYPE_REGISTER: {
      RegisterRef r;
      if (!GeneralRegister(op.reg.value, r)) {
        return false;
      }
      value = ReadRegister(regs, r);
      return true;
    }
    case ZYDIS_OPERAND_TYPE_IMMEDIATE:
      value = op.imm.value.u;
      return true;
    case ZYDIS_OPERAND_TYPE_MEMORY: {
      uint64_t address = 0;
      return Address(d, op, regs, address) && bus.Read(address, width, value);
    }
    default:
      return false;
  }
}

bool WriteOperand(const Decoded &d, const ZydisDecodedOperand &op, CpuRegisters &regs, MemoryBus &bus, uint64_t value) {
  const uint32_t width = op.size / 8;
  switch (op.type) {
    case ZYDIS_OPERAND_TYPE_REGISTER: {
      RegisterRef r;
      if (!GeneralRegister(op.reg.value, r)) {
        return false;
      }
      WriteRegister(regs, r, value);
      return true;
    }
    case ZYDIS_OPERAND_TYPE_MEMORY: {
      uint64_t address = 0;
      return Address(d, op, regs, address) && bus.Write(address, width, value & WidthMask(width));
    }
    default:
      return false;
  }
}

bool IsEmulatedWidth(uint32_t width) { return width == 1 || width == 2 || width == 4 || width == 8; }

// Operands the emulation can take: general registers, immediates, and plain
// memory; every width one of 1, 2, 4, 8.
bool OperandsAreSupported(const Decoded &d) {
  if (d.insn.operand_count_visible != 2) {
    return false;
  }
  for (int i = 0; i < 2; i++) {
    const ZydisDecodedOperand &op = d.ops[i];
    if (!IsEmulatedWidth(op.size / 8)) {
      return false;
    }
    RegisterRef r;
    if (op.type == ZYDIS_OPERAND_TYPE_REGISTER && !GeneralRegister(op.reg.value, r)) {
      return false;
    }
  }
  return true;
}

// ---- String instructions ----------------------------------------------------

struct StringForm {
  bool store;  // stos: from RAX to [RDI]; else movs: from [RSI] to [RDI]
  uint32_t width;
};

bool StringInstruction(ZydisMnemonic m, StringForm &form) {
  struct Form {
    ZydisMnemonic mnemonic;
    StringForm form;
  };
  static constexpr Form kForms[] = {
      {ZYDIS_MNEMONIC_STOSB, {true, 1}},  {ZYDIS_MNEMONIC_STOSW, {true, 2}},  {ZYDIS_MNEMONIC_STOSD, {true, 4}},
      {ZYDIS_MNEMONIC_STOSQ, {true, 8}},  {ZYDIS_MNEMONIC_MOVSB, {false, 1}}, {ZYDIS_MNEMONIC_MOVSW, {false, 2}},
      {ZYDIS_MNEMONIC_MOVSD, {false, 4}}, {ZYDIS_MNEMONIC_MOVSQ, {false, 8}},
  };
  for (const Form &f : kForms) {
    if (f.mnemonic == m) {
      form = f.form;
      return true;
    }
  }
  return false;
}

// rep counts RCX down to zero; each step moves RDI (and RSI) by the width,
// down when DF is set. The registers follow every step, so a refusal in the
// middle leaves them where the processor would have stopped.
MemoryOutcome RunString(const Decoded &d, const StringForm &form, CpuRegisters &regs, MemoryBus &bus) {
  // repne on movs/stos repeats like rep on the processor; rare enough to refuse.
  if (d.insn.address_width != 64 || (d.insn.attributes & (ZYDIS_ATTRIB_HAS_SEGMENT | ZYDIS_ATTRIB_HAS_LOCK |
                                                          ZYDIS_ATTRIB_HAS_REPNE | ZYDIS_ATTRIB_HAS_REPE)) != 0) {
    return MemoryOutcome::Unsupported;
  }
  const bool rep = (d.insn.attributes & ZYDIS_ATTRIB_HAS_REP) != 0;
  const uint64_t step = (regs.rflags & kDirectionFlag) != 0 ? ~uint64_t{form.width} + 1 : form.width;
  uint64_t count = rep ? regs.gpr[CpuRegisters::kRcx] : 1;
  for (; count > 0; count--) {
    uint64_t value = regs.gpr[CpuRegisters::kRax] & WidthMask(form.width);
    if (!form.store && !bus.Read(regs.gpr[CpuRegisters::kRsi], form.width, value)) {
      return MemoryOutcome::Refused;
    }
    if (!bus.Write(regs.gpr[CpuRegisters::kRdi], form.width, value)) {
      return MemoryOutcome::Refused;
    }
    regs.gpr[CpuRegisters::kRdi] += step;
    if (!form.store) {
      regs.gpr[CpuRegisters::kRsi] += step;
    }
    if (rep) {
      regs.gpr[CpuRegisters::kRcx]--;
    }
  }
  return MemoryOutcome::Done;
}

// ---- One instruction --------------------------------------------------------

// The one-byte opcodes of movs and stos; SSE's movsd shares the mnemonic.
bool IsStringOpcode(const ZydisDecodedInstruction &insn) {
  return insn.opcode_map == ZYDIS_OPCODE_MAP_DEFAULT &&
         (insn.opcode == 0xA4 || insn.opcode == 0xA5 || insn.opcode == 0xAA || insn.opcode == 0xAB);
}

MemoryOutcome Run(const Decoded &d, CpuRegisters &regs, MemoryBus &bus) {
  StringForm string_form{};
  if (IsStringOpcode(d.insn) && StringInstruction(d.insn.mnemonic, string_form)) {
    return RunString(d, string_form, regs, bus);
  }
  // lock makes a read-modify-write atomic on the bus: not something to
  // emulate in two steps. Any other prefix (rep on a non-string, segment
  // override) is refused as well.
  constexpr ZydisInstructionAttributes kRefusedPrefixes = ZYDIS_ATTRIB_HAS_LOCK | ZYDIS_ATTRIB_HAS_REP |
                                                          ZYDIS_ATTRIB_HAS_REPE | ZYDIS_ATTRIB_HAS_REPNE |
                                                          ZYDIS_ATTRIB_HAS_SEGMENT_FS | ZYDIS_ATTRIB_HAS_SEGMENT_GS;
  if ((d.insn.attributes & kRefusedPrefixes) != 0 || !OperandsAreSupported(d)) {
    return MemoryOutcome::Unsupported;
  }
  const ZydisDecodedOperand &dst = d.ops[0];
  const ZydisDecodedOperand &src = d.ops[1];
  const ZydisDecodedOperand &memory = dst.type == ZYDIS_OPERAND_TYPE_MEMORY ? dst : src;
  uint64_t address = 0;
  if (memory.type != ZYDIS_OPERAND_TYPE_MEMORY || !Address(d, memory, regs, address)) {
    return MemoryOutcome::Unsupported;
  }
  const uint32_t width = dst.size / 8;
  uint64_t a = 0;
  uint64_t b = 0;
  AluOp op = AluOp::Add;
  bool writes_result = true;
  switch (d.insn.mnemonic) {
    case ZYDIS_MNEMONIC_MOV:
      if (!ReadOperand(d, src, regs, bus, b)) {
        return MemoryOutcome::Refused;
      }
      return WriteOperand(d, dst, regs, bus, b) ? MemoryOutcome::Done : MemoryOutcome::Refused;
    case ZYDIS_MNEMONIC_MOVZX:
    case ZYDIS_MNEMONIC_MOVSX:
    case ZYDIS_MNEMONIC_MOVSXD:
      if (!ReadOperand(d, src, regs, bus, b)) {
        return MemoryOutcome::Refused;
      }
      if (d.insn.mnemonic != ZYDIS_MNEMONIC_MOVZX) {
        b = SignExtend(b, src.size / 8);
      }
      return WriteOperand(d, dst, regs, bus, b & WidthMask(width)) ? MemoryOutcome::Done : MemoryOutcome::Refused;
    case ZYDIS_MNEMONIC_ADD:
      op = AluOp::Add;
      break;
    case ZYDIS_MNEMONIC_SUB:
      op = AluOp::Sub;
      break;
    case ZYDIS_MNEMONIC_AND:
      op = AluOp::And;
      break;
    case ZYDIS_MNEMONIC_OR:
      op = AluOp::Or;
      break;
    case ZYDIS_MNEMONIC_XOR:
      op = AluOp::Xor;
      break;
    case ZYDIS_MNEMONIC_CMP:
      op = AluOp::Sub;
      writes_result = false;
      break;
    case ZYDIS_MNEMONIC_TEST:
      op = AluOp::And;
      writes_result = false;
      break;
    default:
      return MemoryOutcome::Unsupported;
  }
  if (!ReadOperand(d, dst, regs, bus, a) || !ReadOperand(d, src, regs, bus, b)) {
    return MemoryOutcome::Refused;
  }
  uint64_t rflags = regs.rflags;
  const uint64_t result = Alu(op, width, a, b, rflags);
  if (writes_result && !WriteOperand(d, dst, regs, bus, result)) {
    return MemoryOutcome::Refused;
  }
  regs.rflags = rflags;
  return MemoryOutcome::Done;
}

}  // namespace

MemoryStep EmulateMemoryInstruction(std::span<const uint8_t> code, CpuRegisters &regs, MemoryBus &bus) {
  MemoryStep step;
  Decoded d;
  if (!Decode(code, d)) {
    return step;
  }
  step.length = d.insn.length;
  CpuRegisters after = regs;
  step.outcome = Run(d, after, bus);
  if (step.outcome == MemoryOutcome::Done) {
    after.rip += d.insn.length;
    regs = after;
  } else if (step.outcome == MemoryOutcome::Refused) {
    // A string instruction stopped part-way: the processor would have
    // left its pointers and count where it stopped.
    regs.gpr[CpuRegisters::kRcx] = after.gpr[CpuRegisters::kRcx];
    regs.gpr[CpuRegisters::kRsi] = after.gpr[CpuRegisters::kRsi];
    regs.gpr[CpuRegisters::kRdi] = after.gpr[CpuRegisters::kRdi];
  }
  return step;
}

bool EffectiveAddress(std::span<const uint8_t> code, const CpuRegisters &regs, uint64_t &address) {
  Decoded d;
  if (!Decode(code, d)) {
    return false;
  }
  for (uint8_t i = 0; i < d.insn.operand_count_visible; i++) {
    if (d.ops[i].type == ZYDIS_OPERAND_TYPE_MEMORY) {
      return Address(d, d.ops[i], regs, address);
    }
  }
  return false;
}

}  // namespace emu
