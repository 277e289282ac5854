// The loop the watchdog reports: every instruction of a spin loop's body
// must name the same range, or the same hang reads differently per run.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "Emulator/Loader/SpinLoop.h"

namespace {

constexpr uint64_t kBase = 0x7F0000001000;

struct LoopCase {
  const char *name;
  std::vector<uint8_t> code;
  std::vector<uint64_t> stops;            // offsets the watchdog may land on
  std::optional<emu::SpinLoop> expected;  // as offsets from kBase
};

TEST(SpinLoop, EveryInstructionOfTheLoopNamesTheSameRange) {
  const std::vector<LoopCase> cases = {
      // while (flag == 0) { pause; }: mov eax,[rsp+0xc]; test; jne out; pause; jmp back; ret
      {"dead loop",
       {0x8B, 0x44, 0x24, 0x0C, 0x85, 0xC0, 0x75, 0x04, 0xF3, 0x90, 0xEB, 0xF4, 0xC3},
       {0x0, 0x4, 0x6, 0x8, 0xA},
       emu::SpinLoop{0x0, 0xC}},
      // do { pause; } while (eax < ecx): the backward branch is conditional
      {"do-while", {0xF3, 0x90, 0x39, 0xC8, 0x72, 0xFA, 0xC3}, {0x0, 0x2, 0x4}, emu::SpinLoop{0x0, 0x6}},
      // jmp $
      {"jump to itself", {0xEB, 0xFE}, {0x0}, emu::SpinLoop{0x0, 0x2}},
      // jmp +2 over ud2, then jmp back: forward unconditional jumps are followed
      {"forward jump followed", {0xEB, 0x02, 0x0F, 0x0B, 0xEB, 0xFA}, {0x0, 0x4}, emu::SpinLoop{0x0, 0x6}},
      // a call in the body comes back: call +0; pause; jmp back
      {"call in the body", {0xE8, 0x00, 0x00, 0x00, 0x00, 0xF3, 0x90, 0xEB, 0xF7}, {0x5, 0x7}, emu::SpinLoop{0x0, 0x9}},
      // no loop: a return, an indirect jump, bytes that end mid-instruction
      {"return", {0xF3, 0x90, 0xC3}, {0x0}, std::nullopt},
      {"indirect jump", {0xFF, 0xE0}, {0x0}, std::nullopt},
      {"cut off", {0x8B, 0x44}, {0x0}, std::nullopt},
      // a backward jump to before the code it was given
      {"target before the code", {0xEB, 0xF0}, {0x0}, std::nullopt},
  };
  for (const LoopCase &c : cases) {
    for (uint64_t stop : c.stops) {
      SCOPED_TRACE(testing::Message() << c.name << ", stopped at +" << stop);
      const std::optional<emu::SpinLoop> loop = emu::FindSpinLoop(c.code, kBase, kBase + stop);
      ASSERT_EQ(loop.has_value(), c.expected.has_value());
      if (loop) {
        EXPECT_EQ(loop->begin, kBase + c.expected->begin);
        EXPECT_EQ(loop->end, kBase + c.expected->end);
      }
    }
  }
}

TEST(SpinLoop, AStopOutsideTheCodeFindsNothing) {
  const std::vector<uint8_t> code = {0xEB, 0xFE};
  EXPECT_FALSE(emu::FindSpinLoop(code, kBase, kBase - 1));
  EXPECT_FALSE(emu::FindSpinLoop(code, kBase, kBase + 2));
}

TEST(SpinLoop, AWalkWithNoBackwardBranchGivesUp) {
  // 100 pauses and a jump back to the first: too far for the walk's bound
  // when stopped at the first, found when stopped near the end.
  std::vector<uint8_t> code;
  for (int i = 0; i < 100; i++) {
    code.insert(code.end(), {0xF3, 0x90});
  }
  code.insert(code.end(), {0xE9, 0x00, 0x00, 0x00, 0x00});  // jmp rel32 to offset 0
  const int32_t back = -static_cast<int32_t>(code.size());
  for (int i = 0; i < 4; i++) {
    code[code.size() - 4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(back) >> (8 * i));
  }
  EXPECT_FALSE(emu::FindSpinLoop(code, kBase, kBase));
  const std::optional<emu::SpinLoop> loop = emu::FindSpinLoop(code, kBase, kBase + 2 * 90);
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->begin, kBase);
  EXPECT_EQ(loop->end, kBase + code.size());
}

}  // namespace
