// libFuzzer target: the firmware's GUID HOB search (GetNextGuidHob) over
// arbitrary HOB lists.
//
// Input layout: the 16-byte GUID searched for, then the list's bytes from
// its first HOB on. The earlier boot phase wrote the list; any bytes are
// possible, including HobLengths no producer writes.
//
// The list is copied into a heap block of its own, rounded up to 8 bytes
// with 0xFF, followed by a guard of end-of-list HOBs large enough that any
// HobLength from inside the list lands in it; the block ends there, so ASan
// catches any read past the guard. Beyond sanitizer findings it aborts when
// the search answers anything but the first match a walk by the list's rules
// finds (a HobLength below 8 or not a multiple of 8 ends the list; a GUID HOB
// shorter than its 24-byte header and name is passed over), or a match that
// starts in the guard. Every match is then followed with further searches until none is
// left.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Library/HobLib.h"

namespace {

constexpr size_t kGuidSize = 16;
constexpr size_t kHobAlignment = 8;
// Past the longest aligned HobLength (65528) and one header more.
constexpr size_t kGuardSize = 0x10000;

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

// The walk by the list's rules, from `start`; the offset of the first match
// or SIZE_MAX.
size_t ReferenceWalk(const uint8_t *list, size_t start, const uint8_t *guid) {
  size_t at = start;
  for (;;) {
    const uint16_t type = Load16(list + at);
    const uint16_t length = Load16(list + at + 2);
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST || length < 8 || length % 8 != 0) {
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
  if (size < kGuidSize) {
    return 0;
  }
  EFI_GUID guid;
  std::memcpy(&guid, data, kGuidSize);
  const size_t list_size = size - kGuidSize;
  const size_t padded = (list_size + kHobAlignment - 1) / kHobAlignment * kHobAlignment;
  // UINT64 elements: the list is 8-byte aligned, as producers leave it.
  std::vector<UINT64> block((padded + kGuardSize) / sizeof(UINT64));
  auto *list = reinterpret_cast<uint8_t *>(block.data());
  std::memset(list, 0xFF, padded);
  std::memcpy(list, data + kGuidSize, list_size);
  const EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  for (size_t at = padded; at < padded + kGuardSize; at += sizeof(end)) {
    std::memcpy(list + at, &end, sizeof(end));
  }

  size_t from = 0;
  for (int matches = 0;; matches++) {
    Require(matches <= static_cast<int>(padded / 24), "more matches than the list holds HOBs");
    const size_t want = ReferenceWalk(list, from, data);
    const auto *found = static_cast<const uint8_t *>(GetNextGuidHob(&guid, list + from));
    if (found == nullptr) {
      Require(want == SIZE_MAX, "the search missed a match");
      return 0;
    }
    const auto at = static_cast<size_t>(found - list);
    Require(at == want, "the search answered another HOB than the first match");
    // The name of a HOB that starts in the list may run on into the guard,
    // which the harness laid out as the list's continuation.
    Require(at < padded, "a match in the guard");
    from = at + Load16(list + at + 2);
  }
}
