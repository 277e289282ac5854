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

namespace emu {
namespace {

constexpr UINT64 kArenaPages = Memory::kArenaSize / EFI_PAGE_SIZE;
constexpr EFI_PHYSICAL_ADDRESS kArenaEnd = Memory::kArenaBase + Memory::kArenaSize;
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

}  // namespace

Memory::Memory(CallLog &Log) : Log_(Log) {
  // MAP_FIXED_NOREPLACE: never clobber whatever already lives there.
  void *P = mmap(Ptr(kArenaBase), kArenaSize, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (P == MAP_FAILED || P != Ptr(kArenaBase)) {
    const int Err = errno;
    if (P != MAP_FAILED) {
      munmap(P, kArenaSize);  // an old kernel took the address as a hint only; the result is unused
    }
    throw std::runtime_error("cannot map the page arena at 0x40000000: " + std::string(std::strerror(Err)));
  }
  Arena_ = P;
  Free_.emplace(kArenaBase, kArenaPages);
}

Memory::~Memory() {
  for (auto &[Buffer, B] : Pool_) {
    std::free(const_cast<VOID *>(Buffer));
  }
  // Nothing useful to do if this fails at teardown; the mapping dies with the process.
  (void)munmap(Arena_, kArenaSize);
}

bool Memory::FindTopDown(UINT64 Pages, UINT64 Limit, EFI_PHYSICAL_ADDRESS *Start) const {
  const UINT64 Size = Pages * EFI_PAGE_SIZE;
  // Highest page boundary the range may end at: Limit is the last usable byte.
  const UINT64 EndCap = Limit >= kArenaEnd - 1 ? kArenaEnd : (Limit + 1) & ~(EFI_PAGE_SIZE - 1);
  for (auto It = Free_.rbegin(); It != Free_.rend(); ++It) {
    const UINT64 RangeEnd = It->first + It->second * EFI_PAGE_SIZE;
    const UINT64 End = RangeEnd < EndCap ? RangeEnd : EndCap;
    if (End >= It->first + Size) {
      *Start = End - Size;
      return true;
    }
  }
  return false;
}

bool Memory::IsFree(EFI_PHYSICAL_ADDRESS Start, UINT64 Pages) const {
  auto It = Free_.upper_bound(Start);
  if (It == Free_.begin()) {
    return false;
  }
  --It;
  return Start + Pages * EFI_PAGE_SIZE <= It->first + It->second * EFI_PAGE_SIZE;
}

bool Memory::Take(EFI_PHYSICAL_ADDRESS Start, UINT64 Pages, EFI_MEMORY_TYPE Type) {
  // Opening the pages can fail when the process runs out of mappings.
  if (mprotect(Ptr(Start), Pages * EFI_PAGE_SIZE, PROT_READ | PROT_WRITE) != 0) {
    return false;
  }
  auto It = std::prev(Free_.upper_bound(Start));
  const EFI_PHYSICAL_ADDRESS RangeStart = It->first;
  const UINT64 RangePages = It->second;
  Free_.erase(It);
  const UINT64 Below = (Start - RangeStart) / EFI_PAGE_SIZE;
  if (Below != 0) {
    Free_.emplace(RangeStart, Below);
  }
  if (RangePages - Below - Pages != 0) {
    Free_.emplace(Start + Pages * EFI_PAGE_SIZE, RangePages - Below - Pages);
  }
  Used_.emplace(Start, Used{Pages, Type});
  return true;
}

void Memory::Release(EFI_PHYSICAL_ADDRESS Start, UINT64 Pages) {
  const UINT64 Size = Pages * EFI_PAGE_SIZE;
  // Drop the contents (next allocation reads zero) and close the range again,
  // so that a use after free faults. Closing part of the arena splits its
  // mapping and fails when the process runs out of mappings; carrying on
  // would leave freed pages open, so that stops the run.
  if (madvise(Ptr(Start), Size, MADV_DONTNEED) != 0 || mprotect(Ptr(Start), Size, PROT_NONE) != 0) {
    std::fprintf(stderr, "emu::Memory: cannot close %" PRIu64 " freed pages at 0x%" PRIX64 ": %s\n",
                 static_cast<uint64_t>(Pages), static_cast<uint64_t>(Start), std::strerror(errno));
    std::abort();
  }
  EFI_PHYSICAL_ADDRESS NewStart = Start;
  UINT64 NewPages = Pages;
  auto Next = Free_.lower_bound(Start);
  if (Next != Free_.end() && Next->first == Start + Size) {
    NewPages += Next->second;
    Next = Free_.erase(Next);
  }
  if (Next != Free_.begin()) {
    auto Prev = std::prev(Next);
    if (Prev->first + Prev->second * EFI_PAGE_SIZE == Start) {
      NewStart = Prev->first;
      NewPages += Prev->second;
      Free_.erase(Prev);
    }
  }
  Free_.emplace(NewStart, NewPages);
}

EFI_STATUS Memory::AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                 EFI_PHYSICAL_ADDRESS *Memory) {
  if (Memory == nullptr || Type >= MaxAllocateType || !IsValidType(MemoryType)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Pages == 0 || Pages > kArenaPages) {
    return Type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  }
  EFI_PHYSICAL_ADDRESS Start = 0;
  switch (Type) {
    case AllocateAnyPages:
      if (!FindTopDown(Pages, kArenaEnd - 1, &Start)) {
        return EFI_OUT_OF_RESOURCES;
      }
      break;
    case AllocateMaxAddress:
      if (!FindTopDown(Pages, *Memory, &Start)) {
        return EFI_OUT_OF_RESOURCES;
      }
      break;
    case AllocateAddress:
      Start = *Memory;
      if ((Start & (EFI_PAGE_SIZE - 1)) != 0 || Start < kArenaBase || Start >= kArenaEnd ||
          Pages > (kArenaEnd - Start) / EFI_PAGE_SIZE || !IsFree(Start, Pages)) {
        return EFI_NOT_FOUND;
      }
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (!Take(Start, Pages, MemoryType)) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Memory = Start;
  return EFI_SUCCESS;
}

EFI_STATUS Memory::FreePages(EFI_PHYSICAL_ADDRESS Start, UINTN Pages) {
  if ((Start & (EFI_PAGE_SIZE - 1)) != 0 || Pages == 0) {
    Log_.RecordCallerBug("FreePages", "unaligned address or zero pages");
    return EFI_INVALID_PARAMETER;
  }
  auto It = Used_.upper_bound(Start);
  const bool Inside = It != Used_.begin() && Pages <= kArenaPages && [&] {
    --It;
    return Start + Pages * EFI_PAGE_SIZE <= It->first + It->second.Pages * EFI_PAGE_SIZE;
  }();
  if (!Inside) {
    Log_.RecordCallerBug("FreePages", "range is not allocated");
    return EFI_NOT_FOUND;
  }
  const EFI_PHYSICAL_ADDRESS UsedStart = It->first;
  const Used U = It->second;
  Used_.erase(It);
  const UINT64 Below = (Start - UsedStart) / EFI_PAGE_SIZE;
  if (Below != 0) {
    Used_.emplace(UsedStart, Used{Below, U.Type});
  }
  if (U.Pages - Below - Pages != 0) {
    Used_.emplace(Start + Pages * EFI_PAGE_SIZE, Used{U.Pages - Below - Pages, U.Type});
  }
  Release(Start, Pages);
  return EFI_SUCCESS;
}

EFI_STATUS Memory::AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  if (Buffer == nullptr || !IsValidType(PoolType)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Size > kArenaSize) {
    return EFI_OUT_OF_RESOURCES;  // no firmware pool is that large
  }
  VOID *P = std::malloc(Size != 0 ? Size : 1);  // a zero-size block still gets a unique address
  if (P == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memset(P, kFreshPoolFill, Size);
  Pool_.emplace(P, Block{Size, PoolType});
  *Buffer = P;
  return EFI_SUCCESS;
}

EFI_STATUS Memory::FreePool(VOID *Buffer) {
  auto It = Pool_.find(Buffer);
  if (It == Pool_.end()) {
    Log_.RecordCallerBug("FreePool", Buffer == nullptr ? "null buffer" : "buffer is not an allocated pool block");
    return EFI_INVALID_PARAMETER;
  }
  Pool_.erase(It);
  std::free(Buffer);
  return EFI_SUCCESS;
}

UINT64 Memory::PagesHeld() const {
  UINT64 Pages = 0;
  for (const auto &[Start, U] : Used_) {
    Pages += U.Pages;
  }
  return Pages;
}

UINT64 Memory::PoolBytesHeld() const {
  UINT64 Bytes = 0;
  for (const auto &[Buffer, B] : Pool_) {
    Bytes += B.Size;
  }
  return Bytes;
}

std::vector<Memory::PageRange> Memory::PageRanges() const {
  std::vector<PageRange> Ranges;
  for (const auto &[Start, U] : Used_) {
    Ranges.push_back(PageRange{Start, U.Pages, U.Type});
  }
  return Ranges;
}

std::optional<EFI_MEMORY_TYPE> Memory::PageTypeAt(EFI_PHYSICAL_ADDRESS Address) const {
  auto It = Used_.upper_bound(Address);
  if (It == Used_.begin()) {
    return std::nullopt;
  }
  --It;
  if (Address >= It->first + It->second.Pages * EFI_PAGE_SIZE) {
    return std::nullopt;
  }
  return It->second.Type;
}

std::optional<EFI_MEMORY_TYPE> Memory::PoolTypeOf(const VOID *Buffer) const {
  auto It = Pool_.find(Buffer);
  if (It == Pool_.end()) {
    return std::nullopt;
  }
  return It->second.Type;
}

std::optional<UINTN> Memory::PoolSizeOf(const VOID *Buffer) const {
  auto It = Pool_.find(Buffer);
  if (It == Pool_.end()) {
    return std::nullopt;
  }
  return It->second.Size;
}

}  // namespace emu
