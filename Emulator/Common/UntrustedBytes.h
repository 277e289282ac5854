// Reading fixed layouts out of bytes that came from outside (an image file,
// a firmware volume): every read is bounds-checked, so a parser that reads
// only through these never touches a byte past the buffer, whatever the
// offsets and lengths in the data say.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace emu {

// Copies a T out of `bytes` at `offset` if all of it lies inside; false
// (and `out` untouched) otherwise.
template <typename T>
bool ReadAt(std::span<const uint8_t> bytes, uint64_t offset, T &out) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
    return false;
  }
  std::memcpy(&out, bytes.data() + offset, sizeof(T));
  return true;
}

// The 8-bit sum of the bytes, as the firmware file and volume checksums use it.
inline uint8_t Sum8(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t b : bytes) {
    sum = static_cast<uint8_t>(sum + b);
  }
  return sum;
}

}  // namespace emu
