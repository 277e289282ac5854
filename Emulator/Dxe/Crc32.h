// CRC-32 of table headers: the IEEE 802.3 polynomial, reflected, as the
// firmware tables and the CalculateCrc32 boot service use it.
#pragma once

#include <cstddef>

#include "Uefi/UefiSystemTable.h"

namespace emu {

UINT32 Crc32(const void *Data, size_t Size);

// Recomputes Header.CRC32 over the HeaderSize bytes of the table it heads
// (with the CRC field zero while computing), after a table member changed.
void SealTableHeader(EFI_TABLE_HEADER &Header);

}  // namespace emu
