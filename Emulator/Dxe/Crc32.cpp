// CRC-32 (IEEE 802.3, reflected, init and final XOR 0xFFFFFFFF).
#include "Emulator/Dxe/Crc32.h"

#include <array>

namespace emu {
namespace {

// Computes the checksum a byte at a time through a 256-entry table built at compile time, and
// stamps it into table headers.
constexpr UINT32 kReflectedPolynomial = 0xEDB88320u;

constexpr std::array<UINT32, 256> MakeTable() {
  std::array<UINT32, 256> table{};
  for (UINT32 i = 0; i < 256; i++) {
    UINT32 c = i;
    for (int bit = 0; bit < 8; bit++) {
      c = (c & 1) ? (c >> 1) ^ kReflectedPolynomial : c >> 1;
    }
    table[i] = c;
  }
  return table;
}
constexpr std::array<UINT32, 256> kTable = MakeTable();

}  // namespace

UINT32 Crc32(const void *Data, size_t Size) {
  const UINT8 *p = static_cast<const UINT8 *>(Data);
  UINT32 crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < Size; i++) {
    crc = kTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFu;
}

void SealTableHeader(EFI_TABLE_HEADER &Header) {
  // The field lies inside the summed bytes, so it must be zero first; otherwise the old value
  // would change the result.
  Header.CRC32 = 0;
  Header.CRC32 = Crc32(&Header, Header.HeaderSize);
}

}  // namespace emu
