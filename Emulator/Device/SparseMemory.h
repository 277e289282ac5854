// Sparse byte store for one memory-mapped window of the emulated platform.
//
// A window such as the 256 MiB PCI Express configuration space is almost all
// zeros; pages are allocated on the first write to them and never-written
// bytes read as 0. Offsets are relative to the window base. Used by
// DeviceModel only; callers keep offsets inside the window.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace emu {

class SparseMemory {
 public:
  static constexpr uint64_t kPageSize = 4096;

  void Read(uint64_t offset, uint8_t *out, size_t length) const;
  void Write(uint64_t offset, const uint8_t *in, size_t length);

  // Copies every allocated page that overlaps [offset, offset + length) into
  // `dest` (dest[0] is `offset`), then forgets those pages. Used when a window
  // gets caller-provided backing so earlier presets move into it.
  void MoveInto(uint64_t offset, uint64_t length, uint8_t *dest);

  size_t AllocatedPages() const { return pages_.size(); }

 private:
  using Page = std::array<uint8_t, kPageSize>;
  std::unordered_map<uint64_t, std::unique_ptr<Page>> pages_;  // key: page number
};

}  // namespace emu
