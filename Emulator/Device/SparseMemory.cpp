/*
 * Keeps a byte window as zero-filled 4 KiB pages in a map keyed by page number, so only pages that
 * were written cost memory. Read and Write walk a range page by page; Read leaves the map alone,
 * while Write adds the pages it needs. MoveInto hands the stored bytes of a range to the caller's
 * buffer and takes them out of the map.
 */
#include "Emulator/Device/SparseMemory.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace emu {

void SparseMemory::Read(uint64_t offset, uint8_t *out, size_t length) const {
  while (length > 0) {
    const uint64_t page = offset / kPageSize;
    const uint64_t in_page = offset % kPageSize;
    // The chunk stops at the page end: 10 bytes at offset 4090 go as 6 from page 0, then 4 from
    // page 1.
    const size_t chunk = std::min<uint64_t>(length, kPageSize - in_page);
    auto it = pages_.find(page);
    if (it == pages_.end()) {
      std::memset(out, 0, chunk);
    } else {
      std::memcpy(out, it->second->data() + in_page, chunk);
    }
    offset += chunk;
    out += chunk;
    length -= chunk;
  }
}

void SparseMemory::Write(uint64_t offset, const uint8_t *in, size_t length) {
  while (length > 0) {
    const uint64_t page = offset / kPageSize;
    const uint64_t in_page = offset % kPageSize;
    const size_t chunk = std::min<uint64_t>(length, kPageSize - in_page);
    auto &slot = pages_[page];
    if (!slot) {
      slot = std::make_unique<Page>();
      slot->fill(0);
    }
    std::memcpy(slot->data() + in_page, in, chunk);
    offset += chunk;
    in += chunk;
    length -= chunk;
  }
}

void SparseMemory::MoveInto(uint64_t offset, uint64_t length, uint8_t *dest) {
  const uint64_t end = offset + length;
  // Page numbers are collected first because erasing during the map walk would invalidate its
  // iterator. Parts of `dest` over pages not stored are left as they were.
  std::vector<uint64_t> moved;
  for (const auto &[page, bytes] : pages_) {
    const uint64_t page_start = page * kPageSize;
    const uint64_t from = std::max(page_start, offset);
    const uint64_t to = std::min(page_start + kPageSize, end);
    if (from >= to) {
      continue;
    }
    // With offset 0x1800, page 2 starts at 0x2000 and lands at dest + 0x800.
    std::memcpy(dest + (from - offset), bytes->data() + (from - page_start), to - from);
    moved.push_back(page);
  }
  // A page only partly inside the range keeps its bytes outside it: only the
  // overlapping part is zeroed, and the page is dropped once it is all zero.
  for (uint64_t page : moved) {
    const uint64_t page_start = page * kPageSize;
    const uint64_t from = std::max(page_start, offset);
    const uint64_t to = std::min(page_start + kPageSize, end);
    Page &bytes = *pages_[page];
    std::memset(bytes.data() + (from - page_start), 0, to - from);
    if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) {
      pages_.erase(page);
    }
  }
}

}  // namespace emu
