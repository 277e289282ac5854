// CRC-32 (IEEE 802.3, reflected, init and final XOR 0xFFFFFFFF).
#include "Emulator/Dxe/Crc32.h"

#include <array>

namespace emu {
namespace {

constexpr UINT32 kReflectedPolynomial = 0xEDB88320u;

constexpr std::array<UINT32, 256> MakeTable() {
  std::array<UINT32, 256> Table{};
  for (UINT32 I = 0; I < 256; I++) {
    UINT32 C = I;
    for (int Bit = 0; Bit < 8; Bit++) {
      C = (C & 1) ? (C >> 1) ^ kReflectedPolynomial : C >> 1;
    }
    Table[I] = C;
  }
  return Table;
}
constexpr std::array<UINT32, 256> kTable = MakeTable();

}  // namespace

UINT32 Crc32(const void *Data, size_t Size) {
  const UINT8 *P = static_cast<const UINT8 *>(Data);
  UINT32 Crc = 0xFFFFFFFFu;
  for (size_t I = 0; I < Size; I++) {
    Crc = kTable[(Crc ^ P[I]) & 0xFF] ^ (Crc >> 8);
  }
  return Crc ^ 0xFFFFFFFFu;
}

void SealTableHeader(EFI_TABLE_HEADER &Header) {
  Header.CRC32 = 0;
  Header.CRC32 = Crc32(&Header, Header.HeaderSize);
}

}  // namespace emu
