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
  const char *name;
  std::vector<uint8_t> bytes;
  bool decodes;
  TrappedKind kind = TrappedKind::Cli;
  uint8_t length = 0;
  uint8_t width = 0;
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

TEST_P(TrapDecode, decodes) {
  const DecodeCase &c = GetParam();
  const std::optional<TrappedInstruction> insn = DecodeTrappedInstruction(c.bytes);
  ASSERT_EQ(insn.has_value(), c.decodes);
  if (insn) {
    EXPECT_EQ(insn->kind, c.kind);
    EXPECT_EQ(insn->length, c.length);
    EXPECT_EQ(insn->width, c.width);
  }
}

// gtest shows a case by its name, not as the bytes of the struct.
void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.name; }
INSTANTIATE_TEST_SUITE_P(Cases, TrapDecode, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DecodeCase> &info) { return info.param.name; });

}  // namespace
}  // namespace emu
