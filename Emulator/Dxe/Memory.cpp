// The page arena and pool of the emulated firmware core.
#include "Emulator/Dxe/Memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Emulator/Dxe/KeptArenas.h"

namespace emu {
namespace {

constexpr UINT64 kPageMask = EFI_PAGE_SIZE - 1;
constexpr UINT64 kNoLimit = ~UINT64{0};

struct Arena {
  EFI_PHYSICAL_ADDRESS base;
  UINT64 size;
};
constexpr Arena kLowArena = {Memory::kLowArenaBase, Memory::kLowArenaSize};
constexpr Arena kHighArena = {Memory::kHighArenaBase, Memory::kHighArenaSize};
static_assert(kLowArena.base + kLowArena.size <= 0x100000000, "the low arena lies below 4 GiB");
static_assert(kHighArena.base >= 0x100000000, "the high arena lies above 4 GiB");
// No request for more pages than the larger arena holds can succeed; the
// check keeps Pages * EFI_PAGE_SIZE from wrapping.
constexpr UINT64 kMostPages = (kLowArena.size > kHighArena.size ? kLowArena.size : kHighArena.size) / EFI_PAGE_SIZE;
// 0x70000000..0x7FFFFFFF (OEM) and 0x80000000..0xFFFFFFFF (OS loader) are
// caller-defined types; between EfiMaxMemoryType and those nothing is valid.
constexpr UINT32 kFirstOemMemoryType = 0x70000000;

bool IsValidType(EFI_MEMORY_TYPE Type) {
  if (Type == EfiPersistentMemory) {
    return false;
  }
  return Type < EfiMaxMemoryType || Type >= kFirstOemMemoryType;
}

void *Ptr(EFI_PHYSICAL_ADDRESS Address) { return reinterpret_cast<void *>(static_cast<uintptr_t>(Address)); }

// Reserves the arena inaccessible at its fixed address. MAP_FIXED_NOREPLACE:
// never clobber whatever already lives there.
void *MapArena(const Arena &Range) {
  void *p = mmap(Ptr(Range.base), Range.size, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED || p != Ptr(Range.base)) {
    const int err = errno;
    if (p != MAP_FAILED) {
      munmap(p, Range.size);  // an old kernel took the address as a hint only; the result is unused
    }
    char base[32];
    std::snprintf(base, sizeof(base), "0x%" PRIX64, static_cast<uint64_t>(Range.base));
    throw std::runtime_error("cannot map the page arena at " + std::string(base) + ": " + std::strerror(err));
  }
  return p;
}

// Whether [Start, Start + Pages pages) lies inside one arena.
bool InsideAnArena(EFI_PHYSICAL_ADDRESS Start, UINT64 Pages) {
  for (const Arena &arena : {kLowArena, kHighArena}) {
    if (Start >= arena.base && Start - arena.base < arena.size &&
        Pages <= (arena.size - (Start - arena.base)) / EFI_PAGE_SIZE) {
      return true;
    }
  }
  return false;
}

// The arena a Memory before left behind (KeptArenas.h), or a fresh one.
void *TakeOrMapArena(const Arena &Range) {
  void *kept = TakeKeptArena(Range.base, Range.size);
  return kept != nullptr ? kept : MapArena(Range);
}

void GiveBackArena(void *Base, const Arena &Range) {
  if (!KeepArena(Base, Range.size)) {
    (void)munmap(Base, Range.size);  // nothing useful to do if this fails; the mapping dies with the process
  }
}

}  // namespace

Memory::Memory(CallLog &Log) : log_(Log) {
  low_ = TakeOrMapArena(kLowArena);
  try {
    high_ = TakeOrMapArena(kHighArena);
  } catch (...) {
    GiveBackArena(low_, kLowArena);
    throw;
  }
  free_.emplace(kLowArena.base, kLowArena.size / EFI_PAGE_SIZE);
  free_.emplace(kHighArena.base, kHighArena.size / EFI_PAGE_SIZE);
}

Memory::~Memory() {
  for (auto &[Buffer, B] : pool_) {
    std::free(const_cast<VOID *>(Buffer));
  }
  GiveBackArena(low_, kLowArena);
  GiveBackArena(high_, kHighArena);
}

bool Memory::FindTopDown(UINT64 Pages, EFI_PHYSICAL_ADDRESS Limit, EFI_PHYSICAL_ADDRESS *Start) const {
  const UINT64 size = Pages * EFI_PAGE_SIZE;
  // Highest page boundary the range may end at: Limit is the last usable byte.
  const UINT64 end_cap = Limit == kNoLimit ? kNoLimit : (Limit + 1) & ~kPageMask;
  for (auto it = free_.rbegin(); it != free_.rend(); ++it) {
    const UINT64 range_end = it->first + it->second * EFI_PAGE_SIZE;
    const UINT64 end = range_end < end_cap ? range_end : end_cap;
    if (end >= it->first + size) {
      *Start = end - size;
      return true;
    }
  }
  return false;
}

bool Memory::IsFree(EFI_PHYSICAL_ADDRESS Start, UINT64 Pages) const {
  auto it = free_.upper_bound(Start);
  if (it == free_.begin()) {
    return false;
  }
  --it;
  return Start + Pages * EFI_PAGE_SIZE <= it->first + it->second * EFI_PAGE_SIZE;
}

bool Memory::Take(EFI_PHYSICAL_ADDRESS Start, UINT64 Pages, EFI_MEMORY_TYPE Type) {
  // Opening the pages can fail when the process runs out of mappings.
  if (mprotect(Ptr(Start), Pages * EFI_PAGE_SIZE, PROT_READ | PROT_WRITE) != 0) {
    return false;
  }
  // Fresh or freed before, the pages hold old bytes, never zeros to rely on.
  std::memset(Ptr(Start), kFreshPageFill, Pages * EFI_PAGE_SIZE);
  auto it = std::prev(free_.upper_bound(Start));
  const EFI_PHYSICAL_ADDRESS range_start = it->first;
  const UINT64 range_pages = it->second;
  free_.erase(it);
  const UINT64 below = (Start - range_start) / EFI_PAGE_SIZE;
  if (below != 0) {
    free_.emplace(range_start, below);
  }
  if (range_pages - below - Pages != 0) {
    free_.emplace(Start + Pages * EFI_PAGE_SIZE, range_pages - below - Pages);
  }
  used_.emplace(Start, Used{Pages, Type});
  return true;
}

void Memory::Release(EFI_PHYSICAL_ADDRESS Start, UINT64 Pages) {
  const UINT64 size = Pages * EFI_PAGE_SIZE;
  // Close the range again, so that a use after free faults; the next owner
  // gets it filled anew (Take). Closing part of an arena splits its mapping
  // and fails when the process runs out of mappings; carrying on would leave
  // freed pages open, so that stops the run.
  if (mprotect(Ptr(Start), size, PROT_NONE) != 0) {
    std::fprintf(stderr, "emu::Memory: cannot close %" PRIu64 " freed pages at 0x%" PRIX64 ": %s\n",
                 static_cast<uint64_t>(Pages), static_cast<uint64_t>(Start), std::strerror(errno));
    std::abort();
  }
  EFI_PHYSICAL_ADDRESS new_start = Start;
  UINT64 new_pages = Pages;
  auto next = free_.lower_bound(Start);
  if (next != free_.end() && next->first == Start + size) {
    new_pages += next->second;
    next = free_.erase(next);
  }
  if (next != free_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second * EFI_PAGE_SIZE == Start) {
      new_start = prev->first;
      new_pages += prev->second;
      free_.erase(prev);
    }
  }
  free_.emplace(new_start, new_pages);
}

EFI_STATUS Memory::AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                 EFI_PHYSICAL_ADDRESS *Memory) {
  if (Memory == nullptr || Type >= MaxAllocateType || !IsValidType(MemoryType)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Pages == 0 || Pages > kMostPages) {
    return Type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  }
  EFI_PHYSICAL_ADDRESS start = 0;
  switch (Type) {
    case AllocateAnyPages:
      if (!FindTopDown(Pages, kNoLimit, &start)) {
        return EFI_OUT_OF_RESOURCES;
      }
      break;
    case AllocateMaxAddress:
      if (!FindTopDown(Pages, *Memory, &start)) {
        return EFI_OUT_OF_RESOURCES;
      }
      break;
    case AllocateAddress:
      start = *Memory;
      if ((start & kPageMask) != 0 || !InsideAnArena(start, Pages) || !IsFree(start, Pages)) {
        return EFI_NOT_FOUND;
      }
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (!Take(start, Pages, MemoryType)) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Memory = start;
  return EFI_SUCCESS;
}

EFI_STATUS Memory::FreePages(EFI_PHYSICAL_ADDRESS Start, UINTN Pages) {
  if ((Start & kPageMask) != 0 || Pages == 0) {
    log_.RecordCallerBug("FreePages", "unaligned address or zero pages");
    return EFI_INVALID_PARAMETER;
  }
  auto it = used_.upper_bound(Start);
  const bool inside = it != used_.begin() && Pages <= kMostPages && [&] {
    --it;
    // From the allocation's start, so that no sum wraps.
    return Start - it->first + Pages * EFI_PAGE_SIZE <= it->second.pages * EFI_PAGE_SIZE;
  }();
  if (!inside) {
    log_.RecordCallerBug("FreePages", "range is not allocated");
    return EFI_NOT_FOUND;
  }
  const EFI_PHYSICAL_ADDRESS used_start = it->first;
  const Used u = it->second;
  used_.erase(it);
  const UINT64 below = (Start - used_start) / EFI_PAGE_SIZE;
  if (below != 0) {
    used_.emplace(used_start, Used{below, u.type});
  }
  if (u.pages - below - Pages != 0) {
    used_.emplace(Start + Pages * EFI_PAGE_SIZE, Used{u.pages - below - Pages, u.type});
  }
  Release(Start, Pages);
  return EFI_SUCCESS;
}

EFI_STATUS Memory::AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  if (Buffer == nullptr || !IsValidType(PoolType)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Size > kMostPages * EFI_PAGE_SIZE) {
    return EFI_OUT_OF_RESOURCES;  // no firmware pool is that large
  }
  VOID *p = std::malloc(Size != 0 ? Size : 1);  // a zero-size block still gets a unique address
  if (p == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memset(p, kFreshPoolFill, Size);
  pool_.emplace(p, Block{Size, PoolType});
  *Buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS Memory::FreePool(VOID *Buffer) {
  auto it = pool_.find(Buffer);
  if (it == pool_.end()) {
    log_.RecordCallerBug("FreePool", Buffer == nullptr ? "null buffer" : "buffer is not an allocated pool block");
    return EFI_INVALID_PARAMETER;
  }
  pool_.erase(it);
  std::free(Buffer);
  return EFI_SUCCESS;
}

UINT64 Memory::PagesHeld() const {
  UINT64 pages = 0;
  for (const auto &[Start, U] : used_) {
    pages += U.pages;
  }
  return pages;
}

UINT64 Memory::PoolBytesHeld() const {
  UINT64 bytes = 0;
  for (const auto &[Buffer, B] : pool_) {
    bytes += B.size;
  }
  return bytes;
}

std::vector<Memory::PageRange> Memory::PageRanges() const {
  std::vector<PageRange> ranges;
  for (const auto &[Start, U] : used_) {
    ranges.push_back(PageRange{Start, U.pages, U.type});
  }
  return ranges;
}

std::optional<EFI_MEMORY_TYPE> Memory::PageTypeAt(EFI_PHYSICAL_ADDRESS Address) const {
  auto it = used_.upper_bound(Address);
  if (it == used_.begin()) {
    return std::nullopt;
  }
  --it;
  if (Address >= it->first + it->second.pages * EFI_PAGE_SIZE) {
    return std::nullopt;
  }
  return it->second.type;
}

bool Memory::Holds(UINT64 Address, size_t Length) const {
  if (const auto block = pool_.find(reinterpret_cast<const VOID *>(Address)); block != pool_.end()) {
    return Length <= block->second.size;
  }
  auto it = used_.upper_bound(Address);
  if (it == used_.begin()) {
    return false;
  }
  --it;
  const UINT64 end = it->first + it->second.pages * EFI_PAGE_SIZE;
  return Address < end && Length <= end - Address;
}

std::optional<EFI_MEMORY_TYPE> Memory::PoolTypeOf(const VOID *Buffer) const {
  auto it = pool_.find(Buffer);
  if (it == pool_.end()) {
    return std::nullopt;
  }
  return it->second.type;
}

std::optional<UINTN> Memory::PoolSizeOf(const VOID *Buffer) const {
  auto it = pool_.find(Buffer);
  if (it == pool_.end()) {
    return std::nullopt;
  }
  return it->second.size;
}

}  // namespace emu
