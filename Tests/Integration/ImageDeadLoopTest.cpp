// The dead-loop variant of the real image: the report names the module with
// its real load base, and the host's watchdog stops the loop.
#include <cinttypes>
#include <cstdio>

#include "Tests/Integration/ImageFixture.h"

namespace {

class ImageDeadLoopTest : public test::ImageTest {};

TEST_F(ImageDeadLoopTest, AssertionEndsInTheLoopAfterNamingTheModule) {
  Boot({.hob_list = false});
  emu::HostedImage &image = Load(LI_IMAGE_MASK27_PATH);
  host_->SetTimeout(std::chrono::milliseconds(300));
  emu::ImageCall call = host_->Start(image);
  ASSERT_EQ(call.guard.outcome, emu::GuardOutcome::TimedOut) << call.guard.description;
  EXPECT_EQ(call.guard.image, "LegacyInterrupt.efi");
  EXPECT_LT(call.guard.offset, image.image.Size());

  // The first assertion, then the report: the caller inside the image, and
  // the image found at its load base.
  const std::string &console = Console();
  const std::string head =
      "\nASSERT_EFI_ERROR (Status = Not Found)\n"
      "ASSERT [LegacyInterrupt] Library/DxeHobLib/HobLib(49): !EFI_ERROR (Status)\n";
  ASSERT_EQ(console.substr(0, head.size()), head) << console;
  unsigned caller = 0, base = 0, offset = 0;
  char name[64] = {0};
  ASSERT_EQ(std::sscanf(console.c_str() + head.size(), "CpuDeadLoop, Caller address: 0x%x\nModule[%63[^]]], 0x%x:0x%x\n",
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
