// The emulation of loads and stores into a trapped window, over encoded
// instructions: the bus accesses each one makes (address, width, value, in
// order), the registers and arithmetic flags after it, and RIP advanced by
// its length. Forms a compiler emits for volatile accesses and for
// read-modify-writes of a register, then the ones that must be refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "Emulator/Loader/MemoryOperand.h"

namespace emu {
namespace {

// Checks the emulator by comparing a whole run against a table row. A Case goes through Load to
// set the registers, then its access list serves twice: ScriptedBus answers reads from it, and the
// bus log must equal it afterwards. RefusedCase rows run with an empty script and expect no access
// and no changed register. The plain tests at the end use refuse_from to stop the bus part way,
// and call EffectiveAddress, which needs no bus.
constexpr size_t kRax = 0, kRcx = 1, kRdx = 2, kRbx = 3, kRsi = 6, kRdi = 7, kR8 = 8, kR9 = 9;
// Where every test places its instruction. RIP-relative operands count from the end of the
// instruction, so the 6-byte load in LoadRipRelative reads kRip + 6 + 0x1000 = 0x10002006.
constexpr uint64_t kRip = 0x10001000;
// IF and the reserved bit, and every arithmetic flag set: each case must
// replace the arithmetic bits it defines and keep the rest.
constexpr uint64_t kFlagsBefore = 0x202 | 0x8D5;
constexpr uint64_t kCf = 0x1, kPf = 0x4, kAf = 0x10, kZf = 0x40, kSf = 0x80, kOf = 0x800;

// One bus transfer, with width in bytes. Equality compares all four members.
struct BusAccess {
  bool write;
  uint64_t address;
  uint32_t width;
  uint64_t value;  // written, or what the bus answers to the read
  bool operator==(const BusAccess &) const = default;
};
std::ostream &operator<<(std::ostream &os, const BusAccess &a) {
  char text[80];
  std::snprintf(text, sizeof(text), "%s%u 0x%llX 0x%llX", a.write ? "write" : "read", a.width,
                static_cast<unsigned long long>(a.address), static_cast<unsigned long long>(a.value));
  return os << text;
}
BusAccess Rd(uint64_t address, uint32_t width, uint64_t value) { return {false, address, width, value}; }
BusAccess Wr(uint64_t address, uint32_t width, uint64_t value) { return {true, address, width, value}; }

// Answers the reads a case expects with the values it gives, and records
// everything; an unexpected read answers 0.
class ScriptedBus : public MemoryBus {
 public:
  explicit ScriptedBus(std::vector<BusAccess> script) : script_(std::move(script)) {}
  // The script is searched by address and width, not by position, so a read made out of turn still
  // gets its value; the order is checked later by comparing seen. If two entries match, the last
  // one supplies the value.
  bool Read(uint64_t address, uint32_t width, uint64_t &value) override {
    value = 0;
    for (const BusAccess &a : script_) {
      if (!a.write && a.address == address && a.width == width) {
        value = a.value;
      }
    }
    // Logged before the refusal check, so a refused access shows in seen as well, and seen.size()
    // - 1 is the index of this access. With refuse_from = 2, indexes 0 and 1 pass and index 2
    // returns false.
    seen.push_back(Rd(address, width, value));
    return refuse_from > seen.size() - 1;
  }
  bool Write(uint64_t address, uint32_t width, uint64_t value) override {
    seen.push_back(Wr(address, width, value));
    return refuse_from > seen.size() - 1;
  }
  std::vector<BusAccess> seen;
  size_t refuse_from = SIZE_MAX;  // accesses from this one on are refused

 private:
  std::vector<BusAccess> script_;
};

using Registers = std::vector<std::pair<size_t, uint64_t>>;

struct Case {
  const char *name;
  std::vector<uint8_t> code;
  Registers before;
  std::vector<BusAccess> accesses;
  Registers after;                             // the registers that change
  uint64_t arithmetic = kFlagsBefore & 0x8D5;  // CF..OF after; default: untouched
  bool af_undefined = false;                   // the logical operations leave AF undefined
  uint64_t flags_before = kFlagsBefore;
};

// Above 0x7FFFFFFF, so a 32-bit displacement, which is sign-extended, cannot hold this address.
// The rows that use it reach it through a register or as the 8-byte address of a moffs form.
constexpr uint64_t kPirqs = 0xFDC43100;
constexpr uint64_t kReadBack = 0xFDC73418;

const Case kCases[] = {
    // ---- mov loads, every width, REX and high-byte registers ----
    {"LoadByte", {0x8A, 0x00}, {{kRax, kPirqs}}, {Rd(kPirqs, 1, 0x8B)}, {{kRax, 0xFDC4318B}}},
    {"LoadByteIntoAh",
     {0x8A, 0x61, 0x02},
     {{kRax, 0x1111}, {kRcx, kPirqs}},
     {Rd(kPirqs + 2, 1, 0x8B)},
     {{kRax, 0x8B11}}},
    {"LoadByteIntoR8b",
     {0x44, 0x8A, 0x00},
     {{kRax, kPirqs}, {kR8, ~0ULL}},
     {Rd(kPirqs, 1, 0x0B)},
     {{kR8, 0xFFFFFFFFFFFFFF0B}}},
    {"LoadByteIntoSilNeedsRex",
     {0x40, 0x8A, 0x30},
     {{kRax, kPirqs}, {kRsi, 0x1234}},
     {Rd(kPirqs, 1, 0x0A)},
     {{kRsi, 0x120A}}},
    {"LoadWordKeepsTheUpperBits",
     {0x66, 0x8B, 0x41, 0x04},
     {{kRax, ~0ULL}, {kRcx, kPirqs}},
     {Rd(kPirqs + 4, 2, 0x0A0B)},
     {{kRax, 0xFFFFFFFFFFFF0A0B}}},
    {"LoadDwordZeroExtends",
     {0x8B, 0x01},
     {{kRax, ~0ULL}, {kRcx, kReadBack}},
     {Rd(kReadBack, 4, 0x80000001)},
     {{kRax, 0x80000001}}},
    {"LoadQwordFromR9",
     {0x49, 0x8B, 0x01},
     {{kR9, kPirqs}},
     {Rd(kPirqs, 8, 0x8A05800B8A0B0A0B)},
     {{kRax, 0x8A05800B8A0B0A0B}}},
    {"LoadAbsoluteMoffs", {0xA0, 0x02, 0x31, 0xC4, 0xFD, 0, 0, 0, 0}, {}, {Rd(kPirqs + 2, 1, 0x8B)}, {{kRax, 0x8B}}},
    {"LoadRipRelative",
     {0x8B, 0x05, 0x00, 0x10, 0x00, 0x00},
     {},
     {Rd(kRip + 6 + 0x1000, 4, 0x12345678)},
     {{kRax, 0x12345678}}},
    {"LoadBaseIndexScaleDisplacement",
     {0x8B, 0x44, 0x8B, 0x08},
     {{kRbx, kPirqs}, {kRcx, 3}},
     {Rd(kPirqs + 3 * 4 + 8, 4, 0x55)},
     {{kRax, 0x55}}},
    {"LoadIndexWithoutBase",
     {0x8B, 0x04, 0x4D, 0x00, 0x31, 0xC4, 0x7E},
     {{kRcx, 0x40000000}},
     {Rd(0x7EC43100 + 0x80000000ull, 4, 7)},
     {{kRax, 7}}},
    // ---- mov stores ----
    {"StoreByte", {0x88, 0x08}, {{kRax, kPirqs}, {kRcx, 0x1185}}, {Wr(kPirqs, 1, 0x85)}, {}},
    {"StoreAh", {0x88, 0x21}, {{kRax, 0x0B00}, {kRcx, kPirqs}}, {Wr(kPirqs, 1, 0x0B)}, {}},
    {"StoreR8bThroughR9", {0x45, 0x88, 0x01}, {{kR8, 0x77}, {kR9, kPirqs}}, {Wr(kPirqs, 1, 0x77)}, {}},
    {"StoreWord", {0x66, 0x89, 0x08}, {{kRax, kPirqs}, {kRcx, 0xAAAA0A0B}}, {Wr(kPirqs, 2, 0x0A0B)}, {}},
    {"StoreDword", {0x89, 0x08}, {{kRax, kPirqs}, {kRcx, 0xAAAAAAAA0A0B0A0B}}, {Wr(kPirqs, 4, 0x0A0B0A0B)}, {}},
    {"StoreQword",
     {0x48, 0x89, 0x08},
     {{kRax, kPirqs}, {kRcx, 0x0102030405060708}},
     {Wr(kPirqs, 8, 0x0102030405060708)},
     {}},
    {"StoreImmediateByte", {0xC6, 0x00, 0x80}, {{kRax, kPirqs}}, {Wr(kPirqs, 1, 0x80)}, {}},
    {"StoreImmediateWord", {0x66, 0xC7, 0x00, 0x34, 0x12}, {{kRax, kPirqs}}, {Wr(kPirqs, 2, 0x1234)}, {}},
    {"StoreImmediateDword",
     {0xC7, 0x40, 0x10, 0x78, 0x56, 0x34, 0x12},
     {{kRax, kPirqs}},
     {Wr(kPirqs + 0x10, 4, 0x12345678)},
     {}},
    {"StoreImmediateQwordSignExtends",
     {0x48, 0xC7, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
     {{kRax, kPirqs}},
     {Wr(kPirqs, 8, ~0ULL)},
     {}},
    {"StoreAbsoluteMoffs",
     {0xA3, 0x18, 0x34, 0xC7, 0xFD, 0, 0, 0, 0},
     {{kRax, 0x1111111122222222}},
     {Wr(kReadBack, 4, 0x22222222)},
     {}},
    // ---- widening loads ----
    {"MovzxByte", {0x0F, 0xB6, 0x00}, {{kRax, kPirqs}}, {Rd(kPirqs, 1, 0x8B)}, {{kRax, 0x8B}}},
    {"MovzxWordIntoR8",
     {0x44, 0x0F, 0xB7, 0x00},
     {{kRax, kPirqs}, {kR8, ~0ULL}},
     {Rd(kPirqs, 2, 0x8B8B)},
     {{kR8, 0x8B8B}}},
    {"MovsxByteInto32", {0x0F, 0xBE, 0x00}, {{kRax, kPirqs}}, {Rd(kPirqs, 1, 0x8B)}, {{kRax, 0xFFFFFF8B}}},
    {"MovsxWordInto64",
     {0x48, 0x0F, 0xBF, 0x00},
     {{kRax, kPirqs}},
     {Rd(kPirqs, 2, 0x8000)},
     {{kRax, 0xFFFFFFFFFFFF8000}}},
    {"MovsxByteInto16",
     {0x66, 0x0F, 0xBE, 0x08},
     {{kRax, kPirqs}, {kRcx, 0x12345678}},
     {Rd(kPirqs, 1, 0x80)},
     {{kRcx, 0x1234FF80}}},
    {"Movsxd", {0x48, 0x63, 0x00}, {{kRax, kPirqs}}, {Rd(kPirqs, 4, 0x80000000)}, {{kRax, 0xFFFFFFFF80000000}}},
    // ---- arithmetic and logic with a memory operand ----
    {"OrImmediateIntoMemory",
     {0x80, 0x08, 0x80},
     {{kRax, kPirqs}},
     {Rd(kPirqs, 1, 0x0B), Wr(kPirqs, 1, 0x8B)},
     {},
     kSf | kPf,
     true},
    {"AndSignExtendedImm8IntoDword",
     {0x83, 0x20, 0xF0},
     {{kRax, kPirqs}},
     {Rd(kPirqs, 4, 0x12345678), Wr(kPirqs, 4, 0x12345670)},
     {},
     0,
     true},
    {"XorRegisterIntoMemoryToZero",
     {0x30, 0x08},
     {{kRax, kPirqs}, {kRcx, 0x5A}},
     {Rd(kPirqs, 1, 0x5A), Wr(kPirqs, 1, 0x00)},
     {},
     kZf | kPf,
     true},
    {"AddMemoryIntoAlCarriesAndOverflows",
     {0x02, 0x01},
     {{kRax, 0x80}, {kRcx, kPirqs}},
     {Rd(kPirqs, 1, 0x80)},
     {{kRax, 0x00}},
     kCf | kZf | kPf | kOf},
    {"AddRegisterIntoMemoryWord",
     {0x66, 0x01, 0x08},
     {{kRax, kPirqs}, {kRcx, 0x0001}},
     {Rd(kPirqs, 2, 0x7FFF), Wr(kPirqs, 2, 0x8000)},
     {},
     kSf | kOf | kAf | kPf},
    {"SubMemoryFromEcxBorrows",
     {0x2B, 0x08},
     {{kRax, kPirqs}, {kRcx, 0xFFFFFFFF00000001}},
     {Rd(kPirqs, 4, 2)},
     {{kRcx, 0xFFFFFFFF}},
     kCf | kPf | kAf | kSf},
    {"SubImmediateFromQword",
     {0x48, 0x83, 0x28, 0x01},
     {{kRax, kPirqs}},
     {Rd(kPirqs, 8, 0), Wr(kPirqs, 8, ~0ULL)},
     {},
     kCf | kPf | kAf | kSf},
    {"CmpWritesNothing", {0x80, 0x38, 0x0B}, {{kRax, kPirqs}}, {Rd(kPirqs, 1, 0x0B)}, {}, kZf | kPf},
    {"CmpRegisterAgainstMemory",
     {0x3B, 0x08},
     {{kRax, kPirqs}, {kRcx, 1}},
     {Rd(kPirqs, 4, 2)},
     {},
     kCf | kPf | kAf | kSf},
    {"TestWritesNothing", {0xF6, 0x00, 0x80}, {{kRax, kPirqs}}, {Rd(kPirqs, 1, 0x8B)}, {}, kSf, true},
    {"TestRegisterWithMemoryDword",
     {0x85, 0x08},
     {{kRax, kPirqs}, {kRcx, 0x0F}},
     {Rd(kPirqs, 4, 0xF0)},
     {},
     kZf | kPf,
     true},
    // ---- string instructions ----
    {"Stosb", {0xAA}, {{kRax, 0x85}, {kRdi, kPirqs}}, {Wr(kPirqs, 1, 0x85)}, {{kRdi, kPirqs + 1}}},
    {"RepStosdCountsRcxDown",
     {0xF3, 0xAB},
     {{kRax, 0x0B0A0B0A}, {kRcx, 2}, {kRdi, kPirqs}},
     {Wr(kPirqs, 4, 0x0B0A0B0A), Wr(kPirqs + 4, 4, 0x0B0A0B0A)},
     {{kRcx, 0}, {kRdi, kPirqs + 8}}},
    {"RepMovsbDownwardsWithDf",
     {0xF3, 0xA4},
     {{kRcx, 2}, {kRsi, kPirqs + 1}, {kRdi, 0x20001001}},
     {Rd(kPirqs + 1, 1, 0x0A), Wr(0x20001001, 1, 0x0A), Rd(kPirqs, 1, 0x0B), Wr(0x20001000, 1, 0x0B)},
     {{kRcx, 0}, {kRsi, kPirqs - 1}, {kRdi, 0x20000FFF}},
     kFlagsBefore & 0x8D5,
     false,
     kFlagsBefore | 0x400},
    {"Movsq",
     {0x48, 0xA5},
     {{kRsi, kPirqs}, {kRdi, 0x20001000}},
     {Rd(kPirqs, 8, 0x0102030405060708), Wr(0x20001000, 8, 0x0102030405060708)},
     {{kRsi, kPirqs + 8}, {kRdi, 0x20001008}}},
    {"RepWithZeroCountDoesNothing", {0xF3, 0xAA}, {{kRcx, 0}, {kRdi, kPirqs}}, {}, {}},
};

// Registers a row does not list keep what CpuRegisters starts with. LoadAbsoluteMoffs relies on
// that being zero: it gives no rax, loads one byte into AL and expects rax to be exactly 0x8B.
CpuRegisters Load(const Case &c) {
  CpuRegisters regs;
  regs.rip = kRip;
  regs.rflags = c.flags_before;
  for (auto [index, value] : c.before) {
    regs.gpr[index] = value;
  }
  return regs;
}

class MemoryOperand : public testing::TestWithParam<Case> {};

TEST_P(MemoryOperand, AccessesRegistersFlagsAndLength) {
  const Case &c = GetParam();
  CpuRegisters regs = Load(c);
  // Copied before the run and then patched with the row's changes, so a register the row does not
  // mention must come out unchanged.
  CpuRegisters expected = regs;
  for (auto [index, value] : c.after) {
    expected.gpr[index] = value;
  }
  ScriptedBus bus(c.accesses);
  const MemoryStep step = EmulateMemoryInstruction(c.code, regs, bus);
  ASSERT_EQ(step.outcome, MemoryOutcome::Done);
  EXPECT_EQ(step.length, c.code.size());
  EXPECT_EQ(bus.seen, c.accesses);
  EXPECT_EQ(regs.rip, kRip + c.code.size());
  for (size_t i = 0; i < 16; i++) {
    EXPECT_EQ(regs.gpr[i], expected.gpr[i]) << "register " << i << std::hex << ": 0x" << regs.gpr[i];
  }
  // Where AF is undefined, bit 0x10 is dropped from both sides; either value then passes.
  const uint64_t compared = c.af_undefined ? ~kAf : ~0ULL;
  // Keeps the non-arithmetic bits and puts in the row's flags. For OrImmediateIntoMemory, 0xAD7
  // becomes 0x202, then 0x202 | 0x84 = 0x286; in the downward string row DF (0x400) must survive
  // the same way.
  const uint64_t flags_after = (c.flags_before & ~uint64_t{0x8D5}) | c.arithmetic;
  EXPECT_EQ(regs.rflags & compared, flags_after & compared) << std::hex << "0x" << regs.rflags;
}

// The row name becomes part of the test name, so it must be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Forms, MemoryOperand, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

struct RefusedCase {
  const char *name;
  std::vector<uint8_t> code;
  MemoryOutcome outcome;
};

// NotDecoded is for bytes that form no complete instruction: CutOff ends after the opcode, with no
// ModRM byte. Unsupported is for complete ones that are turned down: in NoMemoryOperand the ModRM
// byte 0xC8 has its top two bits set, which makes both operands registers.
const RefusedCase kRefused[] = {
    {"Empty", {}, MemoryOutcome::NotDecoded},
    {"CutOff", {0x8B}, MemoryOutcome::NotDecoded},
    {"LockedOr", {0xF0, 0x80, 0x08, 0x80}, MemoryOutcome::Unsupported},
    {"Xchg", {0x86, 0x00}, MemoryOutcome::Unsupported},
    {"AddWithCarry", {0x12, 0x00}, MemoryOutcome::Unsupported},
    {"Increment", {0xFE, 0x00}, MemoryOutcome::Unsupported},
    {"FsSegment", {0x64, 0x8A, 0x00}, MemoryOutcome::Unsupported},
    {"ThirtyTwoBitAddressing", {0x67, 0x8A, 0x00}, MemoryOutcome::Unsupported},
    {"SseLoad", {0xF2, 0x0F, 0x10, 0x00}, MemoryOutcome::Unsupported},
    {"RepneStos", {0xF2, 0xAA}, MemoryOutcome::Unsupported},
    {"NoMemoryOperand", {0x01, 0xC8}, MemoryOutcome::Unsupported},
};

class MemoryOperandRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(MemoryOperandRefused, LeavesRegistersAndBusAlone) {
  const RefusedCase &c = GetParam();
  CpuRegisters regs;
  regs.rip = kRip;
  regs.gpr[kRax] = kPirqs;
  // A count of one lets RepneStos make a store if it were run by mistake; with zero the empty log
  // would prove nothing.
  regs.gpr[kRcx] = 1;
  regs.gpr[kRdi] = kPirqs;
  const CpuRegisters before = regs;
  ScriptedBus bus({});
  EXPECT_EQ(EmulateMemoryInstruction(c.code, regs, bus).outcome, c.outcome);
  EXPECT_TRUE(bus.seen.empty());
  EXPECT_EQ(regs.rip, before.rip);
  EXPECT_EQ(regs.rflags, before.rflags);
  for (size_t i = 0; i < 16; i++) {
    EXPECT_EQ(regs.gpr[i], before.gpr[i]) << "register " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, MemoryOperandRefused, testing::ValuesIn(kRefused),
                         [](const testing::TestParamInfo<RefusedCase> &info) { return info.param.name; });

TEST(MemoryOperandBus, RefusedReadLeavesTheDestinationAsItWas) {
  CpuRegisters regs;
  regs.rip = kRip;
  regs.gpr[kRcx] = kPirqs;
  regs.gpr[kRax] = 0x1234;
  ScriptedBus bus({});
  // Refuses the first access. ScriptedBus still sets the value to 0, so an emulator that stored it
  // in spite of the refusal would leave rax at 0 instead of 0x1234.
  bus.refuse_from = 0;
  const uint8_t load[] = {0x8B, 0x01};  // mov eax, [rcx]
  EXPECT_EQ(EmulateMemoryInstruction(load, regs, bus).outcome, MemoryOutcome::Refused);
  EXPECT_EQ(regs.gpr[kRax], 0x1234u);
  EXPECT_EQ(regs.rip, kRip);
}

// A repeated string instruction commits its registers step by step. Stores 0 and 1 go through and
// the third is refused: rcx goes from 4 to 2 and rdi moves by 2, so running the same bytes again
// from this state would make the two remaining stores.
TEST(MemoryOperandBus, RefusedStringStepLeavesThePointersWhereItStopped) {
  CpuRegisters regs;
  regs.rip = kRip;
  regs.gpr[kRcx] = 4;
  regs.gpr[kRdi] = kPirqs;
  ScriptedBus bus({});
  bus.refuse_from = 2;  // the third store
  const uint8_t rep_stosb[] = {0xF3, 0xAA};
  EXPECT_EQ(EmulateMemoryInstruction(rep_stosb, regs, bus).outcome, MemoryOutcome::Refused);
  EXPECT_EQ(regs.gpr[kRcx], 2u);
  EXPECT_EQ(regs.gpr[kRdi], kPirqs + 2);
  EXPECT_EQ(regs.rip, kRip) << "the instruction is not finished";
}

TEST(MemoryOperandAddress, EffectiveAddressOfEachForm) {
  CpuRegisters regs;
  regs.rip = kRip;
  regs.gpr[kRbx] = 0xFD000000;
  regs.gpr[kRdx] = 0x10;
  struct {
    std::vector<uint8_t> code;
    uint64_t address;
  } cases[] = {
      {{0x8A, 0x43, 0x7F}, 0xFD00007F},                          // [rbx+0x7f]
      {{0x8A, 0x43, 0x80}, 0xFCFFFF80},                          // [rbx-0x80]
      {{0x8A, 0x04, 0xD3}, 0xFD000080},                          // [rbx+rdx*8]
      {{0x8A, 0x05, 0xF0, 0xFF, 0xFF, 0xFF}, kRip + 6 - 0x10},   // [rip-0x10]
      {{0xA0, 0x18, 0x34, 0xC7, 0xFD, 0, 0, 0, 0}, 0xFDC73418},  // moffs
  };
  for (const auto &c : cases) {
    uint64_t address = 0;
    ASSERT_TRUE(EffectiveAddress(c.code, regs, address));
    EXPECT_EQ(address, c.address) << std::hex << address;
  }
  uint64_t unused = 0;
  const uint8_t no_memory[] = {0x01, 0xC8};  // add eax, ecx
  EXPECT_FALSE(EffectiveAddress(no_memory, regs, unused));
}

}  // namespace
}  // namespace emu
