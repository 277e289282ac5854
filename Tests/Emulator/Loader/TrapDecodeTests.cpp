// Decoder edge cases that executed code cannot reach: an instruction cut off
// by the end of the readable bytes, and prefixes the processor ignores or
// that turn an emulated opcode into something else. Executed forms are in
// TrapTests.cpp.
#include <gtest/gtest.h>

#include <vector>

#include "Emulator/Loader/TrapDecode.h"

namespace emu {
namespace {

struct DecodeCase {
  const char *Name;
  std::vector<uint8_t> Bytes;
  bool Decodes;
  TrappedKind Kind = TrappedKind::Cli;
  uint8_t Length = 0;
  uint8_t Width = 0;
};

const DecodeCase kCases[] = {
    {"Empty", {}, false},
    {"PrefixOnly", {0x66}, false},
    {"ImmPortCutOff", {0xE4}, false},
    {"WideImmPortCutOff", {0x66, 0xE5}, false},
    {"EscapeOnly", {0x0F}, false},
    {"RdtscpCutOff", {0x0F, 0x01}, false},
    {"Ud2IsNotOurs", {0x0F, 0x0B}, false},
    {"PrefixedCliIsNotOurs", {0x66, 0xFA}, false},
    {"PrefixOnByteFormKeepsByteWidth", {0x66, 0xE4, 0x60}, true, TrappedKind::PortIn, 3, 1},
    {"PrefixedOutDxIsWord", {0x66, 0xEF}, true, TrappedKind::PortOut, 2, 2},
    {"Rdtscp", {0x0F, 0x01, 0xF9}, true, TrappedKind::Rdtscp, 3, 0},
};

class TrapDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(TrapDecode, Decodes) {
  const DecodeCase &c = GetParam();
  const std::optional<TrappedInstruction> insn = DecodeTrappedInstruction(c.Bytes);
  ASSERT_EQ(insn.has_value(), c.Decodes);
  if (insn) {
    EXPECT_EQ(insn->Kind, c.Kind);
    EXPECT_EQ(insn->Length, c.Length);
    EXPECT_EQ(insn->Width, c.Width);
  }
}

// gtest shows a case by its name, not as the bytes of the struct.
void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.Name; }
INSTANTIATE_TEST_SUITE_P(Cases, TrapDecode, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DecodeCase> &info) { return info.param.Name; });

}  // namespace
}  // namespace emu
