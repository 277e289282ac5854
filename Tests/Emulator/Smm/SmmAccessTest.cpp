// The emulated chipset's SMM access protocol: SMRAM's descriptors in the
// order added, the size a caller needs when it gave too little room, and
// SMRAM that stays closed and locked.
#include <gtest/gtest.h>

#include <vector>

#include "Emulator/Smm/SmmAccess.h"

namespace {

TEST(SmmAccess, CapabilitiesAnswerEveryRangeOrTheRoomTheyNeed) {
  emu::SmmAccess access;
  access.AddRange(0x7F000000, 0x400000);
  access.AddRange(0x7F400000, 0x400000);
  EFI_SMM_ACCESS2_PROTOCOL *protocol = access.Protocol();

  UINTN size = 0;
  EXPECT_EQ(protocol->GetCapabilities(protocol, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 64u);
  std::vector<EFI_SMRAM_DESCRIPTOR> map(3);
  size = sizeof(EFI_SMRAM_DESCRIPTOR);
  EXPECT_EQ(protocol->GetCapabilities(protocol, &size, map.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 64u);
  size = 3 * sizeof(EFI_SMRAM_DESCRIPTOR);
  ASSERT_EQ(protocol->GetCapabilities(protocol, &size, map.data()), EFI_SUCCESS);
  EXPECT_EQ(size, 64u);
  const uint64_t closed_locked_cacheable = 0x2 | 0x4 | 0x8;
  EXPECT_EQ(map[0].PhysicalStart, 0x7F000000u);
  EXPECT_EQ(map[0].CpuStart, 0x7F000000u);
  EXPECT_EQ(map[0].PhysicalSize, 0x400000u);
  EXPECT_EQ(map[0].RegionState, closed_locked_cacheable);
  EXPECT_EQ(map[1].CpuStart, 0x7F400000u);
  EXPECT_EQ(map[1].PhysicalSize, 0x400000u);

  access.FailNextCapabilities(EFI_DEVICE_ERROR);
  EXPECT_EQ(protocol->GetCapabilities(protocol, &size, map.data()), EFI_DEVICE_ERROR);
  EXPECT_EQ(protocol->GetCapabilities(protocol, &size, map.data()), EFI_SUCCESS);  // only the next call
  EXPECT_EQ(protocol->GetCapabilities(protocol, nullptr, map.data()), EFI_INVALID_PARAMETER);

  EXPECT_EQ(protocol->Open(protocol), EFI_ACCESS_DENIED);
  EXPECT_EQ(protocol->Close(protocol), EFI_ACCESS_DENIED);
  EXPECT_EQ(protocol->Lock(protocol), EFI_SUCCESS);
  EXPECT_EQ(protocol->LockState, TRUE);
  EXPECT_EQ(protocol->OpenState, FALSE);
}

}  // namespace
