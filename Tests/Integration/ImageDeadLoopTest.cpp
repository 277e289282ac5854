// The dead-loop variant of the real image: the report names the module with
// its real load base, and the host's watchdog stops the loop.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "Emulator/Common/Text.h"
#include "Tests/Integration/ImageFixture.h"

namespace {

constexpr uint8_t kPause[] = {0xF3, 0x90};

class ImageDeadLoopTest : public test::ImageTest {};

TEST_F(ImageDeadLoopTest, AssertionEndsInTheLoopAfterNamingTheModule) {
  Boot({.hob_list = false});
  emu::HostedImage &image = Load(LI_IMAGE_MASK27_PATH);
  host_->SetTimeout(std::chrono::milliseconds(300));
  emu::ImageCall call = host_->Start(image);
  ASSERT_EQ(call.guard.outcome, emu::GuardOutcome::TimedOut) << call.guard.description;
  EXPECT_EQ(call.guard.image, "LegacyInterrupt.efi");
  EXPECT_LT(call.guard.offset, image.image.Size());
  // The report names the loop, not the instruction the watchdog's signal
  // landed on: the loop holds that instruction and ends in the backward
  // jump to its start, and its body pauses.
  const uintptr_t rip = call.guard.rip;
  ASSERT_NE(call.guard.loop_begin, 0u) << call.guard.description;
  EXPECT_LE(call.guard.loop_begin, rip);
  EXPECT_LT(rip, call.guard.loop_end);
  const auto *loop = reinterpret_cast<const uint8_t *>(call.guard.loop_begin);
  const size_t loop_size = call.guard.loop_end - call.guard.loop_begin;
  ASSERT_GE(loop_size, 4u);
  EXPECT_EQ(loop[loop_size - 2], 0xEB);  // jmp rel8 back to the start
  EXPECT_EQ(static_cast<int8_t>(loop[loop_size - 1]), -static_cast<int>(loop_size));
  EXPECT_NE(std::search(loop, loop + loop_size, kPause, kPause + 2), loop + loop_size);
  const std::string where =
      "spinning in the loop LegacyInterrupt.efi+" + emu::Hex(call.guard.loop_begin - image.image.Base());
  EXPECT_NE(call.guard.description.find(where), std::string::npos) << call.guard.description;

  // The first assertion, then the report: the caller inside the image, and
  // the image found at its load base.
  const std::string &console = Console();
  const std::string head =
      "\nASSERT_EFI_ERROR (Status = Not Found)\n"
      "ASSERT [LegacyInterrupt] Library/DxeHobLib/HobLib(49): !EFI_ERROR (Status)\n";
  ASSERT_EQ(console.substr(0, head.size()), head) << console;
  unsigned caller = 0, base = 0, offset = 0;
  char name[64] = {0};
  ASSERT_EQ(
      std::sscanf(console.c_str() + head.size(), "CpuDeadLoop, Caller address: 0x%x\nModule[%63[^]]], 0x%x:0x%x\n",
                  &caller, name, &base, &offset),
      4)
      << console;
  EXPECT_STREQ(name, "LegacyInterrupt.efi");
  EXPECT_EQ(base, static_cast<uint32_t>(image.image.Base()));
  EXPECT_EQ(caller, static_cast<uint32_t>(image.image.Base() + offset));
  EXPECT_LT(offset, image.image.Size());
  // Nothing after the report: the image stopped there.
  char tail[128];
  std::snprintf(tail, sizeof(tail), "Module[LegacyInterrupt.efi], 0x%x:0x%x\n", base, offset);
  EXPECT_EQ(console.substr(console.size() - strlen(tail)), tail);
}

}  // namespace
