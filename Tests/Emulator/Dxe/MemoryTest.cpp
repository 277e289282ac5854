// Page and pool memory: placement, what FreePages accepts, accounting.
#include <cstring>

#include "DxeFixture.h"

namespace emu::test {
namespace {

using MemoryTest = DxeTest;

constexpr EFI_PHYSICAL_ADDRESS kArenaEnd = Memory::kArenaBase + Memory::kArenaSize;

TEST_F(MemoryTest, AllocateMaxAddressStaysAtOrBelowTheLimit) {
  // Limits inside the arena, one not page-aligned: the whole range must fit under.
  const EFI_PHYSICAL_ADDRESS Limits[] = {Memory::kArenaBase + 0x100000 - 1, Memory::kArenaBase + 0x123456,
                                         0xFFFFFFFF};
  for (const EFI_PHYSICAL_ADDRESS Limit : Limits) {
    EFI_PHYSICAL_ADDRESS Address = Limit;
    ASSERT_EQ(Bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 4, &Address), EFI_SUCCESS) << Limit;
    EXPECT_LE(Address + 4 * EFI_PAGE_SIZE - 1, Limit);
    EXPECT_EQ(Address % EFI_PAGE_SIZE, 0u);
    std::memset(reinterpret_cast<void *>(Address), 0x5A, 4 * EFI_PAGE_SIZE);  // really usable memory
  }
  // Nothing can be that low.
  EFI_PHYSICAL_ADDRESS Address = 0x100000;
  EXPECT_EQ(Bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &Address), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Dxe.Mem().PagesHeld(), 12u);
}

TEST_F(MemoryTest, AllocateAddressTakesExactlyThatRangeOnce) {
  EFI_PHYSICAL_ADDRESS Address = Memory::kArenaBase + 0x10000;
  ASSERT_EQ(Bs->AllocatePages(AllocateAddress, EfiRuntimeServicesData, 2, &Address), EFI_SUCCESS);
  EXPECT_EQ(Address, Memory::kArenaBase + 0x10000);
  EXPECT_EQ(Dxe.Mem().PageTypeAt(Address + EFI_PAGE_SIZE), EfiRuntimeServicesData);

  struct Case {
    const char          *What;
    EFI_PHYSICAL_ADDRESS Address;
    UINTN                Pages;
  };
  const Case Taken[] = {
      {"overlaps the start", Memory::kArenaBase + 0xF000, 2},
      {"overlaps the end", Memory::kArenaBase + 0x11000, 1},
      {"unaligned", Memory::kArenaBase + 0x20010, 1},
      {"outside the arena", 0x1000, 1},
      {"runs past the arena", kArenaEnd - EFI_PAGE_SIZE, 2},
  };
  for (const Case &C : Taken) {
    EFI_PHYSICAL_ADDRESS A = C.Address;
    EXPECT_EQ(Bs->AllocatePages(AllocateAddress, EfiBootServicesData, C.Pages, &A), EFI_NOT_FOUND) << C.What;
  }
  EXPECT_EQ(Dxe.Mem().PagesHeld(), 2u);
}

TEST_F(MemoryTest, AllocatePagesRefusesBadArguments) {
  EFI_PHYSICAL_ADDRESS Address = 0;
  EXPECT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->AllocatePages(MaxAllocateType, EfiBootServicesData, 1, &Address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiMaxMemoryType, 1, &Address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiPersistentMemory, 1, &Address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, Memory::kArenaSize / EFI_PAGE_SIZE + 1, &Address),
            EFI_OUT_OF_RESOURCES);
  // Caller-defined (OEM) types are fine.
  EXPECT_EQ(Bs->AllocatePages(AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(0x80000001), 1, &Address), EFI_SUCCESS);
  EXPECT_EQ(Dxe.Mem().PagesHeld(), 1u);
}

TEST_F(MemoryTest, FreePagesOnlyFreesWhatWasAllocated) {
  EFI_PHYSICAL_ADDRESS Base = 0;
  ASSERT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 4, &Base), EFI_SUCCESS);
  struct Case {
    const char          *What;
    EFI_PHYSICAL_ADDRESS Address;
    UINTN                Pages;
    EFI_STATUS           Expected;
  };
  const Case Wrong[] = {
      {"too many pages", Base, 5, EFI_NOT_FOUND},
      {"starts before", Base - EFI_PAGE_SIZE, 2, EFI_NOT_FOUND},
      {"runs past the end", Base + 3 * EFI_PAGE_SIZE, 2, EFI_NOT_FOUND},
      {"never allocated", Memory::kArenaBase, 1, EFI_NOT_FOUND},
      {"not in the arena", 0x1000, 1, EFI_NOT_FOUND},
      {"unaligned", Base + 8, 1, EFI_INVALID_PARAMETER},
      {"zero pages", Base, 0, EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Wrong) {
    EXPECT_EQ(Bs->FreePages(C.Address, C.Pages), C.Expected) << C.What;
  }
  EXPECT_EQ(Dxe.Mem().PagesHeld(), 4u);
  EXPECT_EQ(Dxe.Log().CallerBugs().size(), std::size(Wrong));

  // Head and tail may go back separately (aligned allocators trim so).
  ASSERT_EQ(Bs->FreePages(Base, 1), EFI_SUCCESS);
  ASSERT_EQ(Bs->FreePages(Base + 3 * EFI_PAGE_SIZE, 1), EFI_SUCCESS);
  EXPECT_EQ(Dxe.Mem().PagesHeld(), 2u);
  EXPECT_EQ(Bs->FreePages(Base, 1), EFI_NOT_FOUND);  // not twice
  ASSERT_EQ(Bs->FreePages(Base + EFI_PAGE_SIZE, 2), EFI_SUCCESS);
  EXPECT_EQ(Dxe.Mem().PagesHeld(), 0u);

  // The freed range is whole again, and reads as zero when handed out anew.
  EFI_PHYSICAL_ADDRESS Again = Base;
  ASSERT_EQ(Bs->AllocatePages(AllocateAddress, EfiBootServicesData, 4, &Again), EFI_SUCCESS);
  EXPECT_EQ(*reinterpret_cast<volatile UINT64 *>(Again), 0u);
}

TEST_F(MemoryTest, FreedPagesFaultWhenTouched) {
  EFI_PHYSICAL_ADDRESS Base = 0;
  ASSERT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Base), EFI_SUCCESS);
  *reinterpret_cast<volatile UINT8 *>(Base) = 1;
  ASSERT_EQ(Bs->FreePages(Base, 1), EFI_SUCCESS);
  EXPECT_DEATH(*reinterpret_cast<volatile UINT8 *>(Base) = 2, "");
}

TEST_F(MemoryTest, PoolAccountingShowsLeaksAndTypes) {
  VOID *A = nullptr, *B = nullptr, *Empty = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 100, &A), EFI_SUCCESS);
  ASSERT_EQ(Bs->AllocatePool(EfiRuntimeServicesData, 28, &B), EFI_SUCCESS);
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 0, &Empty), EFI_SUCCESS);
  EXPECT_NE(Empty, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(A) % 8, 0u);
  EXPECT_EQ(static_cast<UINT8 *>(A)[99], 0xAF);  // not zeroed: readers must initialise
  EXPECT_EQ(Dxe.Mem().PoolBlocksHeld(), 3u);
  EXPECT_EQ(Dxe.Mem().PoolBytesHeld(), 128u);
  EXPECT_EQ(Dxe.Mem().PoolTypeOf(B), EfiRuntimeServicesData);

  ASSERT_EQ(Bs->FreePool(A), EFI_SUCCESS);
  ASSERT_EQ(Bs->FreePool(Empty), EFI_SUCCESS);
  EXPECT_EQ(Dxe.Mem().PoolBlocksHeld(), 1u);  // B is the leak a test would catch
  EXPECT_EQ(Dxe.Mem().PoolBytesHeld(), 28u);

  EXPECT_EQ(Bs->AllocatePool(EfiMaxMemoryType, 8, &A), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(MemoryTest, FreePoolOfAnUnknownPointerIsRefusedAndRecorded) {
  VOID *Block = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 16, &Block), EFI_SUCCESS);
  int Local = 0;
  VOID *const Unknown[] = {nullptr, &Local, static_cast<UINT8 *>(Block) + 8};
  for (VOID *P : Unknown) {
    EXPECT_EQ(Bs->FreePool(P), EFI_INVALID_PARAMETER);
  }
  ASSERT_EQ(Bs->FreePool(Block), EFI_SUCCESS);
  EXPECT_EQ(Bs->FreePool(Block), EFI_INVALID_PARAMETER);  // twice
  EXPECT_EQ(Dxe.Log().CallerBugs().size(), 4u);
  EXPECT_EQ(Dxe.Log().CallerBugs()[0].Service, "FreePool");
}

}  // namespace
}  // namespace emu::test
