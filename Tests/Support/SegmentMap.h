// The PCI Express segment map as the tests lay it out, and the setting that
// holds the shared one. Written out from the map's documented layout.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Uefi/UefiBaseType.h"

namespace test {

// The shared map's setting: token 17 of token space
// FCDD2EFC-6CA8-4D0B-9D00-6F9CFA578F98.
inline constexpr EFI_GUID kSegmentMapTokenSpace = {
    0xFCDD2EFC, 0x6CA8, 0x4D0B, {0x9D, 0x00, 0x6F, 0x9C, 0xFA, 0x57, 0x8F, 0x98}};
inline constexpr UINTN kSegmentMapToken = 17;

// A map's bytes: the 16-byte header ("MCFG", Length, byte 8 = 1, SegMax,
// ValidSegMap), then one 16-byte entry per base (the base, segment n, buses
// 0..0xFF), in `buffer_size` bytes: zeros behind the map, or the map cut
// where the buffer ends.
inline std::vector<uint8_t> SegmentMapBytes(uint32_t length, uint8_t seg_max, uint16_t valid,
                                            const std::vector<uint64_t> &bases, size_t buffer_size) {
  std::vector<uint8_t> b(std::max(buffer_size, 16 + 16 * bases.size()), 0);
  std::memcpy(&b[0], "MCFG", 4);
  std::memcpy(&b[4], &length, 4);
  b[8] = 1;
  b[9] = seg_max;
  std::memcpy(&b[10], &valid, 2);
  for (size_t n = 0; n < bases.size(); n++) {
    const uint16_t segment = static_cast<uint16_t>(n);
    std::memcpy(&b[16 + 16 * n], &bases[n], 8);
    std::memcpy(&b[16 + 16 * n + 8], &segment, 2);
    b[16 + 16 * n + 11] = 0xFF;  // EndBus; StartBus stays 0
  }
  b.resize(buffer_size);
  return b;
}

}  // namespace test
