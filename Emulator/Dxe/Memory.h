// Page and pool memory of the emulated firmware core.
//
// Pages come from two arenas mapped at fixed addresses, so that what
// AllocatePages returns really is a usable "physical" address that the image
// and host code can dereference: one below 4 GiB and one above, as on a
// machine with more memory than fits under 4 GiB. The search runs from the
// top down, so AllocateAnyPages, and AllocateMaxAddress with a limit above
// 4 GiB, hand out memory above 4 GiB first; only a caller that asks for a
// limit below 4 GiB (or finds the memory above it full) gets memory there.
// The arenas are reserved inaccessible; a range becomes readable and
// writable while it is allocated, so a use after FreePages faults instead of
// silently succeeding. Every range handed out, fresh or freed before, is
// filled with kFreshPageFill: firmware hands out pages as they were, so code
// that needs them cleared must clear them itself.
//
// Pool blocks come from the C heap (so sanitizers watch their bounds) and are
// filled with kFreshPoolFill: firmware pool is not zeroed, and code that reads
// a buffer before writing it should not be lucky.
//
// Every page range and pool block is recorded with its memory type, so tests
// can see leaks and types. Owned by DxeServices.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Emulator/Dxe/CallLog.h"
#include "Uefi/UefiSystemTable.h"

namespace emu {

class Memory {
 public:
  // Below 4 GiB: ordinary memory even under ASan.
  static constexpr EFI_PHYSICAL_ADDRESS kLowArenaBase = 0x40000000;
  static constexpr UINT64 kLowArenaSize = 256ull << 20;
  // Above 4 GiB, at 32 TiB: ASan's shadow and its gap cover 2 GiB to 16 TiB
  // on x86-64, and the kernel puts executables and mappings far higher.
  static constexpr EFI_PHYSICAL_ADDRESS kHighArenaBase = 0x200000000000;
  static constexpr UINT64 kHighArenaSize = 256ull << 20;
  static constexpr UINT8 kFreshPageFill = 0xAE;
  static constexpr UINT8 kFreshPoolFill = 0xAF;

  struct PageRange {
    EFI_PHYSICAL_ADDRESS start;
    UINT64 pages;
    EFI_MEMORY_TYPE type;
  };

  // Maps the arenas; throws std::runtime_error when a range is taken.
  explicit Memory(CallLog &Log);
  ~Memory();
  Memory(const Memory &) = delete;
  Memory &operator=(const Memory &) = delete;

  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                           EFI_PHYSICAL_ADDRESS *Memory);
  // Frees any page-aligned run of pages inside one allocation (a caller may
  // give back the head or tail of a range, as aligned allocators do).
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  EFI_STATUS FreePool(VOID *Buffer);

  // ---- Accounting -----------------------------------------------------------
  UINT64 PagesHeld() const;
  size_t PoolBlocksHeld() const { return pool_.size(); }
  UINT64 PoolBytesHeld() const;
  // Allocated page ranges in address order.
  std::vector<PageRange> PageRanges() const;
  std::optional<EFI_MEMORY_TYPE> PageTypeAt(EFI_PHYSICAL_ADDRESS Address) const;
  std::optional<EFI_MEMORY_TYPE> PoolTypeOf(const VOID *Buffer) const;
  std::optional<UINTN> PoolSizeOf(const VOID *Buffer) const;
  // Whether [Address, Address + Length) lies inside one run of allocated
  // pages, or inside a pool block read from its start (where a status code
  // record sits): memory that is mapped and readable while it is held.
  bool Holds(UINT64 Address, size_t Length) const;

 private:
  struct Used {
    UINT64 pages;
    EFI_MEMORY_TYPE type;
  };
  struct Block {
    UINTN size;
    EFI_MEMORY_TYPE type;
  };

  bool FindTopDown(UINT64 Pages, EFI_PHYSICAL_ADDRESS Limit, EFI_PHYSICAL_ADDRESS *Start) const;
  bool IsFree(EFI_PHYSICAL_ADDRESS Start, UINT64 Pages) const;
  bool Take(EFI_PHYSICAL_ADDRESS Start, UINT64 Pages, EFI_MEMORY_TYPE Type);
  void Release(EFI_PHYSICAL_ADDRESS Start, UINT64 Pages);

  CallLog &log_;
  void *low_ = nullptr;
  void *high_ = nullptr;
  std::map<EFI_PHYSICAL_ADDRESS, UINT64> free_;  // start -> pages, coalesced
  std::map<EFI_PHYSICAL_ADDRESS, Used> used_;    // start -> allocation
  std::unordered_map<const VOID *, Block> pool_;
};

}  // namespace emu
