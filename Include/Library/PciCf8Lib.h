// PCI configuration access through the legacy I/O mechanism: an address
// dword written to port 0xCF8 selects bus, device, function and dword
// register, and ports 0xCFC..0xCFF carry the data of that dword.
//
// Each access runs with interrupts disabled and puts back whatever address
// 0xCF8 held before, so that code it interrupted (or that shares the
// mechanism) finds the latch as it left it.
#pragma once

#include "Uefi/UefiBaseType.h"

constexpr UINT16 PCI_CONFIGURATION_ADDRESS_PORT = 0xCF8;
constexpr UINT16 PCI_CONFIGURATION_DATA_PORT = 0xCFC;
constexpr UINT32 PCI_CONFIGURATION_ENABLE = 0x80000000;

constexpr UINT32 PciCf8Address(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  return PCI_CONFIGURATION_ENABLE | ((UINT32)Bus << 16) | ((UINT32)(Device & 0x1F) << 11) |
         ((UINT32)(Function & 0x07) << 8) | (Register & 0xFC);
}
static_assert(PciCf8Address(0, 31, 2, 0x42) == 0x8000FA40, "bus 0, device 31, function 2, dword 0x40");

UINT8 PciCf8Read8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register);
UINT16 PciCf8Read16(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register);
UINT16 PciCf8Write16(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT16 Value);
// Read, OR and write back as one access section; returns the value written.
UINT8 PciCf8Or8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT8 OrData);
