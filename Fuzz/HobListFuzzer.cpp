// libFuzzer target: the firmware's GUID HOB search (GetNextGuidHob) over
// arbitrary HOB lists.
//
// Input layout: the 16-byte GUID searched for, then the bytes of the HOBs
// that follow the hand-off table. The earlier boot phase wrote them; any
// bytes are possible, including HobLengths no producer writes and HobLengths
// that run past the end of the list.
//
// The harness lays the list out as the image finds it: a hand-off (PHIT)
// HOB, the input's HOBs rounded up to 8 bytes with 0xFF, and an end-of-list
// HOB, which the PHIT's EfiEndOfHobList names; mHobList points at the PHIT.
// The end-of-list HOB is the last readable byte: the list ends at the end of
// a mapping with a guard behind it that no HobLength can jump over, and the
// part of the mapping in front of the list is poisoned for ASan. So any read
// past the end is a crash, with or without the sanitizers. Beyond that it
// aborts when the search answers anything but the first match a walk by the
// list's rules finds: the walk ends at the end-of-list HOB, at a HOB that
// starts at or behind it or reaches past it, and at a HobLength below 8 or
// not a multiple of 8; a GUID HOB shorter than its 24-byte header and name
// is passed over. Every match is then followed with further searches until
// none is left.
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Library/HobLib.h"

namespace {

constexpr size_t kGuidSize = 16;
constexpr size_t kHobAlignment = 8;
constexpr size_t kPhitSize = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
constexpr size_t kEndSize = sizeof(EFI_HOB_GENERIC_HEADER);
// Room for the longest list a run gives (longer inputs are skipped).
constexpr size_t kRoom = 1u << 20;
// Past the longest HobLength (65535) from the last HOB, and the 24 bytes of
// a GUID HOB's header and name read there.
constexpr size_t kGuard = 0x11000;

void Require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_hob_list: %s\n", what);
    std::abort();
  }
}

uint16_t Load16(const uint8_t *p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// kRoom bytes, then the guard; the lists end where the guard begins.
uint8_t *Room() {
  static uint8_t *room = [] {
    void *map = mmap(nullptr, kRoom + kGuard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    Require(map != MAP_FAILED, "no memory for the list");
    auto *base = static_cast<uint8_t *>(map);
    Require(mprotect(base + kRoom, kGuard, PROT_NONE) == 0, "the guard cannot be set");
    return base;
  }();
  return room;
}

// The walk by the list's rules over the list at `list` whose end-of-list HOB
// is at offset `end`, from offset `start`; the offset of the first match or
// SIZE_MAX.
size_t ReferenceWalk(const uint8_t *list, size_t end, size_t start, const uint8_t *guid) {
  for (size_t at = start;;) {
    if (at >= end) {
      return SIZE_MAX;
    }
    const uint16_t type = Load16(list + at);
    const uint16_t length = Load16(list + at + 2);
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST || length < 8 || length % 8 != 0 || length > end - at) {
      return SIZE_MAX;
    }
    if (type == EFI_HOB_TYPE_GUID_EXTENSION && length >= 24 && std::memcmp(list + at + 8, guid, kGuidSize) == 0) {
      return at;
    }
    at += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kGuidSize || size - kGuidSize > kRoom - kPhitSize - kEndSize - kHobAlignment) {
    return 0;
  }
  EFI_GUID guid;
  std::memcpy(&guid, data, kGuidSize);
  const size_t hobs_size = size - kGuidSize;
  const size_t padded = (hobs_size + kHobAlignment - 1) / kHobAlignment * kHobAlignment;
  const size_t end = kPhitSize + padded;
  const size_t list_size = end + kEndSize;
  // 8-aligned, as the room and every part of the list are. Of the room only
  // the list stays readable for ASan; at first all of it is poisoned.
  static uint8_t *readable = [] {
    ASAN_POISON_MEMORY_REGION(Room(), kRoom);
    return Room() + kRoom;
  }();
  uint8_t *list = Room() + kRoom - list_size;
  if (list < readable) {
    ASAN_UNPOISON_MEMORY_REGION(list, readable - list);
  } else {
    ASAN_POISON_MEMORY_REGION(readable, list - readable);
  }
  readable = list;

  EFI_HOB_HANDOFF_INFO_TABLE phit{};
  phit.Header = {EFI_HOB_TYPE_HANDOFF, static_cast<UINT16>(kPhitSize), 0};
  phit.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit.EfiEndOfHobList = reinterpret_cast<uintptr_t>(list + end);
  std::memcpy(list, &phit, kPhitSize);
  std::memset(list + kPhitSize, 0xFF, padded);
  std::memcpy(list + kPhitSize, data + kGuidSize, hobs_size);
  const EFI_HOB_GENERIC_HEADER end_hob{EFI_HOB_TYPE_END_OF_HOB_LIST, static_cast<UINT16>(kEndSize), 0};
  std::memcpy(list + end, &end_hob, kEndSize);
  mHobList = list;

  size_t from = 0;
  for (int matches = 0;; matches++) {
    Require(matches <= static_cast<int>(padded / 24), "more matches than the list holds HOBs");
    const size_t want = ReferenceWalk(list, end, from, data);
    const auto *found = static_cast<const uint8_t *>(GetNextGuidHob(&guid, list + from));
    if (found == nullptr) {
      Require(want == SIZE_MAX, "the search missed a match");
      break;
    }
    const auto at = static_cast<size_t>(found - list);
    Require(at == want, "the search answered another HOB than the first match");
    from = at + Load16(list + at + 2);
  }
  mHobList = nullptr;
  return 0;
}
