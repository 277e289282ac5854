// Page and pool memory: placement below and above 4 GiB, what fresh pages
// hold, what FreePages accepts, accounting, and what counts as held.
#include <cstring>
#include <vector>

#include "DxeFixture.h"
#include "Emulator/Common/SelfMemory.h"
#include "Emulator/Dxe/KeptArenas.h"

namespace emu::test {
namespace {

using MemoryTest = DxeTest;

constexpr EFI_PHYSICAL_ADDRESS kLowBase = Memory::kLowArenaBase;
constexpr EFI_PHYSICAL_ADDRESS kLowEnd = Memory::kLowArenaBase + Memory::kLowArenaSize;
constexpr EFI_PHYSICAL_ADDRESS kHighBase = Memory::kHighArenaBase;
constexpr EFI_PHYSICAL_ADDRESS kHighEnd = Memory::kHighArenaBase + Memory::kHighArenaSize;
constexpr EFI_PHYSICAL_ADDRESS k4GiB = 0x100000000;

TEST_F(MemoryTest, AllocateMaxAddressStaysAtOrBelowTheLimit) {
  // Limits inside either arena, some not page-aligned: the whole range must
  // fit under. Below 4 GiB only when the limit says so.
  const EFI_PHYSICAL_ADDRESS limits[] = {kLowBase + 0x100000 - 1, kLowBase + 0x123456, 0xFFFFFFFF,
                                         kHighBase + 0x100000 - 1, kHighBase + 0x123456};
  for (const EFI_PHYSICAL_ADDRESS limit : limits) {
    EFI_PHYSICAL_ADDRESS address = limit;
    ASSERT_EQ(bs_->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 4, &address), EFI_SUCCESS) << limit;
    EXPECT_LE(address + 4 * EFI_PAGE_SIZE - 1, limit);
    EXPECT_EQ(address % EFI_PAGE_SIZE, 0u);
    std::memset(reinterpret_cast<void *>(address), 0x5A, 4 * EFI_PAGE_SIZE);  // really usable memory
  }
  // Nothing can be that low.
  EFI_PHYSICAL_ADDRESS address = 0x100000;
  EXPECT_EQ(bs_->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &address), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(dxe_.Mem().PagesHeld(), 20u);
}

// As on a machine with memory above 4 GiB: whoever sets no limit below it
// gets memory above it, the highest first; a limit of 0xFFFFFFFF (or one
// between the two) still gets memory below.
TEST_F(MemoryTest, MemoryAbove4GiBIsHandedOutFirst) {
  struct Case {
    const char *what;
    EFI_ALLOCATE_TYPE type;
    EFI_PHYSICAL_ADDRESS limit;
    EFI_PHYSICAL_ADDRESS expected;  // the top pages of an arena, 2 pages each
  };
  const Case cases[] = {
      {"any pages", AllocateAnyPages, 0, kHighEnd - 2 * EFI_PAGE_SIZE},
      {"no limit", AllocateMaxAddress, ~0ull, kHighEnd - 4 * EFI_PAGE_SIZE},
      {"a limit above the memory above 4 GiB", AllocateMaxAddress, kHighEnd + 0x5000, kHighEnd - 6 * EFI_PAGE_SIZE},
      {"below 4 GiB", AllocateMaxAddress, 0xFFFFFFFF, kLowEnd - 2 * EFI_PAGE_SIZE},
      {"between the two", AllocateMaxAddress, k4GiB + 0x10000, kLowEnd - 4 * EFI_PAGE_SIZE},
  };
  for (const Case &c : cases) {
    EFI_PHYSICAL_ADDRESS address = c.limit;
    ASSERT_EQ(bs_->AllocatePages(c.type, EfiBootServicesData, 2, &address), EFI_SUCCESS) << c.what;
    EXPECT_EQ(address, c.expected) << c.what;
  }
}

TEST_F(MemoryTest, AnyPagesComeFromBelow4GiBOnceTheMemoryAboveIsFull) {
  EFI_PHYSICAL_ADDRESS high = 0;
  ASSERT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, Memory::kHighArenaSize / EFI_PAGE_SIZE, &high),
            EFI_SUCCESS);
  EXPECT_EQ(high, kHighBase);
  EFI_PHYSICAL_ADDRESS next = 0;
  ASSERT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &next), EFI_SUCCESS);
  EXPECT_EQ(next, kLowEnd - EFI_PAGE_SIZE);
  // A limit above 4 GiB that the memory there cannot meet is met below.
  next = kHighEnd;
  ASSERT_EQ(bs_->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &next), EFI_SUCCESS);
  EXPECT_EQ(next, kLowEnd - 2 * EFI_PAGE_SIZE);
}

// Fresh pages, and pages freed and handed out again, hold the fill, never
// zeros; what the last owner wrote is gone as well.
TEST_F(MemoryTest, PagesAreHandedOutFilledNotZeroed) {
  const std::vector<UINT8> filled(2 * EFI_PAGE_SIZE, Memory::kFreshPageFill);
  auto bytes = [](EFI_PHYSICAL_ADDRESS at) {
    const auto *p = reinterpret_cast<const UINT8 *>(at);
    return std::vector<UINT8>(p, p + 2 * EFI_PAGE_SIZE);
  };
  for (EFI_PHYSICAL_ADDRESS limit : {~0ull, 0xFFFFFFFFull}) {
    EFI_PHYSICAL_ADDRESS at = limit;
    ASSERT_EQ(bs_->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 2, &at), EFI_SUCCESS);
    EXPECT_EQ(bytes(at), filled) << "fresh, limit " << limit;
    std::memset(reinterpret_cast<void *>(at), 0, 2 * EFI_PAGE_SIZE);
    ASSERT_EQ(bs_->FreePages(at, 2), EFI_SUCCESS);
    EFI_PHYSICAL_ADDRESS again = at;
    ASSERT_EQ(bs_->AllocatePages(AllocateAddress, EfiReservedMemoryType, 2, &again), EFI_SUCCESS);
    EXPECT_EQ(bytes(again), filled) << "freed and taken again, limit " << limit;
  }
}

TEST_F(MemoryTest, AllocateAddressTakesExactlyThatRangeOnce) {
  EFI_PHYSICAL_ADDRESS address = kLowBase + 0x10000;
  ASSERT_EQ(bs_->AllocatePages(AllocateAddress, EfiRuntimeServicesData, 2, &address), EFI_SUCCESS);
  EXPECT_EQ(address, kLowBase + 0x10000);
  EXPECT_EQ(dxe_.Mem().PageTypeAt(address + EFI_PAGE_SIZE), EfiRuntimeServicesData);
  EFI_PHYSICAL_ADDRESS high = kHighBase + 0x10000;
  ASSERT_EQ(bs_->AllocatePages(AllocateAddress, EfiRuntimeServicesData, 2, &high), EFI_SUCCESS);
  EXPECT_EQ(high, kHighBase + 0x10000);

  struct Case {
    const char *what;
    EFI_PHYSICAL_ADDRESS address;
    UINTN pages;
  };
  const Case taken[] = {
      {"overlaps the start", kLowBase + 0xF000, 2},
      {"overlaps the end", kLowBase + 0x11000, 1},
      {"overlaps the end above 4 GiB", kHighBase + 0x11000, 1},
      {"unaligned", kLowBase + 0x20010, 1},
      {"outside the arenas", 0x1000, 1},
      {"at 4 GiB, between the arenas", k4GiB, 1},
      {"runs past the arena", kLowEnd - EFI_PAGE_SIZE, 2},
      {"runs past the arena above 4 GiB", kHighEnd - EFI_PAGE_SIZE, 2},
      {"wraps past 2^64", ~0ull & ~(EFI_PAGE_SIZE - 1), 2},
  };
  for (const Case &c : taken) {
    EFI_PHYSICAL_ADDRESS a = c.address;
    EXPECT_EQ(bs_->AllocatePages(AllocateAddress, EfiBootServicesData, c.pages, &a), EFI_NOT_FOUND) << c.what;
  }
  EXPECT_EQ(dxe_.Mem().PagesHeld(), 4u);
}

TEST_F(MemoryTest, AllocatePagesRefusesBadArguments) {
  EFI_PHYSICAL_ADDRESS address = 0;
  EXPECT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->AllocatePages(MaxAllocateType, EfiBootServicesData, 1, &address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiMaxMemoryType, 1, &address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiPersistentMemory, 1, &address), EFI_INVALID_PARAMETER);
  const UINTN more_than_an_arena = Memory::kHighArenaSize / EFI_PAGE_SIZE + 1;
  EXPECT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, more_than_an_arena, &address),
            EFI_OUT_OF_RESOURCES);
  // Caller-defined (OEM) types are fine.
  EXPECT_EQ(bs_->AllocatePages(AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(0x80000001), 1, &address), EFI_SUCCESS);
  EXPECT_EQ(dxe_.Mem().PagesHeld(), 1u);
}

TEST_F(MemoryTest, FreePagesOnlyFreesWhatWasAllocated) {
  EFI_PHYSICAL_ADDRESS base = 0;
  ASSERT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 4, &base), EFI_SUCCESS);
  struct Case {
    const char *what;
    EFI_PHYSICAL_ADDRESS address;
    UINTN pages;
    EFI_STATUS expected;
  };
  const Case wrong[] = {
      {"too many pages", base, 5, EFI_NOT_FOUND},
      {"starts before", base - EFI_PAGE_SIZE, 2, EFI_NOT_FOUND},
      {"runs past the end", base + 3 * EFI_PAGE_SIZE, 2, EFI_NOT_FOUND},
      {"never allocated", kLowBase, 1, EFI_NOT_FOUND},
      {"not in an arena", 0x1000, 1, EFI_NOT_FOUND},
      {"wraps past 2^64", ~0ull & ~(EFI_PAGE_SIZE - 1), 2, EFI_NOT_FOUND},
      {"unaligned", base + 8, 1, EFI_INVALID_PARAMETER},
      {"zero pages", base, 0, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : wrong) {
    EXPECT_EQ(bs_->FreePages(c.address, c.pages), c.expected) << c.what;
  }
  EXPECT_EQ(dxe_.Mem().PagesHeld(), 4u);
  EXPECT_EQ(dxe_.Log().CallerBugs().size(), std::size(wrong));

  // Head and tail may go back separately (aligned allocators trim so).
  ASSERT_EQ(bs_->FreePages(base, 1), EFI_SUCCESS);
  ASSERT_EQ(bs_->FreePages(base + 3 * EFI_PAGE_SIZE, 1), EFI_SUCCESS);
  EXPECT_EQ(dxe_.Mem().PagesHeld(), 2u);
  EXPECT_EQ(bs_->FreePages(base, 1), EFI_NOT_FOUND);  // not twice
  ASSERT_EQ(bs_->FreePages(base + EFI_PAGE_SIZE, 2), EFI_SUCCESS);
  EXPECT_EQ(dxe_.Mem().PagesHeld(), 0u);

  // The freed range is whole again.
  EFI_PHYSICAL_ADDRESS again = base;
  ASSERT_EQ(bs_->AllocatePages(AllocateAddress, EfiBootServicesData, 4, &again), EFI_SUCCESS);
}

TEST_F(MemoryTest, FreedPagesFaultWhenTouched) {
  EFI_PHYSICAL_ADDRESS base = 0;
  ASSERT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &base), EFI_SUCCESS);
  *reinterpret_cast<volatile UINT8 *>(base) = 1;
  ASSERT_EQ(bs_->FreePages(base, 1), EFI_SUCCESS);
  // The death test runs the write in a child process, so the fault ends the child and not the test
  // run. The volatile access keeps the compiler from dropping a store whose result nobody reads.
  EXPECT_DEATH(*reinterpret_cast<volatile UINT8 *>(base) = 2, "");
}

// The next Memory takes the arenas the last one left (KeptArenas.h): what
// the last one held and scribbled on is closed again and nothing is held,
// and what it hands out is filled, exactly as from arenas mapped anew.
TEST(KeptArenaTest, ANewMemoryOnKeptArenasSeesThemFresh) {
  const std::vector<UINT8> filled(3 * EFI_PAGE_SIZE, Memory::kFreshPageFill);
  for (const bool kept : {false, true}) {
    if (!kept) {
      ReleaseKeptArenas();
    }
    std::vector<EFI_PHYSICAL_ADDRESS> held;
    {
      CallLog log;
      Memory first(log);
      for (EFI_PHYSICAL_ADDRESS limit : {~0ull, 0xFFFFFFFFull}) {
        EFI_PHYSICAL_ADDRESS at = limit;
        ASSERT_EQ(first.AllocatePages(AllocateMaxAddress, EfiBootServicesData, 3, &at), EFI_SUCCESS);
        std::memset(reinterpret_cast<void *>(at), 0x11, 3 * EFI_PAGE_SIZE);
        held.push_back(at);  // still held when `first` goes
      }
    }
    CallLog log;
    Memory next(log);
    EXPECT_EQ(next.PagesHeld(), 0u) << (kept ? "kept" : "fresh");
    for (const EFI_PHYSICAL_ADDRESS at : held) {
      UINT8 byte = 0;
      EXPECT_EQ(ReadSelfMemory(at, &byte, 1), 0u) << "not allocated yet, yet readable at " << at;
      EFI_PHYSICAL_ADDRESS again = at;
      ASSERT_EQ(next.AllocatePages(AllocateAddress, EfiBootServicesData, 3, &again), EFI_SUCCESS);
      const auto *p = reinterpret_cast<const UINT8 *>(again);
      EXPECT_EQ(std::vector<UINT8>(p, p + 3 * EFI_PAGE_SIZE), filled) << (kept ? "kept" : "fresh") << " at " << at;
    }
  }
}

TEST_F(MemoryTest, PoolAccountingShowsLeaksAndTypes) {
  VOID *a = nullptr, *b = nullptr, *empty = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 100, &a), EFI_SUCCESS);
  ASSERT_EQ(bs_->AllocatePool(EfiRuntimeServicesData, 28, &b), EFI_SUCCESS);
  // A zero-byte request still yields a distinct block: it gets a non-null pointer, counts as held
  // and has to be freed like the others.
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 0, &empty), EFI_SUCCESS);
  EXPECT_NE(empty, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  // Byte 99 is the last of the 100 requested, so the fill pattern must reach the end of the block.
  EXPECT_EQ(static_cast<UINT8 *>(a)[99], 0xAF);  // not zeroed: readers must initialise
  EXPECT_EQ(dxe_.Mem().PoolBlocksHeld(), 3u);
  // The total is of the sizes asked for, 100 + 28 + 0, with no rounding or bookkeeping added.
  EXPECT_EQ(dxe_.Mem().PoolBytesHeld(), 128u);
  EXPECT_EQ(dxe_.Mem().PoolTypeOf(b), EfiRuntimeServicesData);

  ASSERT_EQ(bs_->FreePool(a), EFI_SUCCESS);
  ASSERT_EQ(bs_->FreePool(empty), EFI_SUCCESS);
  EXPECT_EQ(dxe_.Mem().PoolBlocksHeld(), 1u);  // B is the leak a test would catch
  EXPECT_EQ(dxe_.Mem().PoolBytesHeld(), 28u);

  EXPECT_EQ(bs_->AllocatePool(EfiMaxMemoryType, 8, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
}

// Held: inside one run of allocated pages, or a pool block read from its
// start; nothing freed, nothing across an end.
TEST_F(MemoryTest, HoldsOnlyWhatIsAllocatedNow) {
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &pages), EFI_SUCCESS);
  VOID *pool = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 40, &pool), EFI_SUCCESS);
  const auto block = reinterpret_cast<UINT64>(pool);
  const struct {
    UINT64 address;
    size_t length;
    bool held;
  } cases[] = {
      {pages, 2 * EFI_PAGE_SIZE, true},       // the whole run
      {pages + 0x1FF8, 8, true},              // its last bytes
      {pages + 0x1FF8, 9, false},             // one past its end
      {pages + 2 * EFI_PAGE_SIZE, 1, false},  // the page after it
      {pages - 1, 1, false},                  // the byte before it (free, or another run's)
      {block, 40, true},                      // the block from its start
      {block, 41, false},                     // past its end
      {block + 8, 8, false},                  // from inside: not looked up
  };
  for (const auto &c : cases) {
    EXPECT_EQ(dxe_.Mem().Holds(c.address, c.length), c.held) << std::hex << c.address << " +" << c.length;
  }
  ASSERT_EQ(bs_->FreePages(pages, 2), EFI_SUCCESS);
  ASSERT_EQ(bs_->FreePool(pool), EFI_SUCCESS);
  EXPECT_FALSE(dxe_.Mem().Holds(pages, 1));
  EXPECT_FALSE(dxe_.Mem().Holds(block, 1));
}

TEST_F(MemoryTest, FreePoolOfAnUnknownPointerIsRefusedAndRecorded) {
  VOID *block = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 16, &block), EFI_SUCCESS);
  int local = 0;
  // The last entry points inside a live block: only the exact address AllocatePool returned is
  // accepted. Null is refused as well and is not quietly ignored.
  VOID *const unknown[] = {nullptr, &local, static_cast<UINT8 *>(block) + 8};
  for (VOID *p : unknown) {
    EXPECT_EQ(bs_->FreePool(p), EFI_INVALID_PARAMETER);
  }
  // Succeeds only because the refused attempts, including the one into its middle, left the block
  // held.
  ASSERT_EQ(bs_->FreePool(block), EFI_SUCCESS);
  EXPECT_EQ(bs_->FreePool(block), EFI_INVALID_PARAMETER);  // twice
  // Three unknown pointers and one double free; the successful free in between adds no record.
  EXPECT_EQ(dxe_.Log().CallerBugs().size(), 4u);
  EXPECT_EQ(dxe_.Log().CallerBugs()[0].service, "FreePool");
}

}  // namespace
}  // namespace emu::test
