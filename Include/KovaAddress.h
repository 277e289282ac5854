// The register address record of the KOVA register access library: what kind
// of register is meant, where it lies and how it is reached, instead of a
// memory address. Five fields, little-endian, packed without gaps; which apply
// depends on the kind.
#pragma once

#include "Uefi/UefiBaseType.h"

// Kinds, the low byte of Attribute.
constexpr UINT8 KovaAddrTypePcie = 0;     // one PCI Express configuration register
constexpr UINT8 KovaAddrTypePcieBlk = 1;  // Count PCI Express elements
constexpr UINT8 KovaAddrTypeCsr = 2;      // a register of a processor unit

// Attribute: bits 0-7 the kind, bits 8-11 the access width code (the PCI
// root bridge I/O width numbering), bit 13 replay the write on S3 resume.
constexpr UINT32 KOVA_ATTRIBUTE_ADDR_TYPE_MASK = 0x000000FF;
constexpr UINT32 KOVA_ATTRIBUTE_ACCESS_WIDTH_MASK = 0x00000F00;
constexpr UINT32 KOVA_ATTRIBUTE_ACCESS_WIDTH_SHIFT = 8;
constexpr UINT32 KOVA_ATTRIBUTE_S3 = 0x00002000;

// The PCI Express view (kinds 0 and 1). Address bits 0-27 are the register's
// offset inside its segment's configuration window: Bus x 2^20 + Dev x 2^15 +
// Func x 2^12 + Offset; bits 28-31 are not used.
constexpr UINT32 KOVA_PCIE_OFFSET_MASK = 0x00000FFF;
constexpr UINT32 KOVA_PCIE_FUNC_SHIFT = 12;
constexpr UINT32 KOVA_PCIE_DEV_SHIFT = 15;
constexpr UINT32 KOVA_PCIE_BUS_SHIFT = 20;
constexpr UINT32 KOVA_PCIE_WINDOW_OFFSET_MASK = 0x0FFFFFFF;

#pragma pack(push, 1)
struct KOVA_PCIE_LOCATION {
  UINT32 Address;  // the address word
  UINT16 Seg;      // PCI segment: the index into the segment map
  UINT16 Count;    // elements of a block access
};

// The processor unit view (kind 2), over the same eight bytes.
struct KOVA_CSR_LOCATION {
  UINT16 Offset;  // within the function block; bits 0-11 used
  UINT8 FuncBlk;
  UINT8 BoxType;  // kind of processor unit, 0-19
  UINT8 BoxInst;
  UINT8 Socket;
  UINT16 Reserved;
};

struct KOVA_ADDRESS {
  union {
    KOVA_PCIE_LOCATION Pcie;
    KOVA_CSR_LOCATION Csr;
  };
  UINT32 Attribute;
  // Kinds 0 and 1: 0 resolves through the segment map of the platform
  // setting; otherwise the 32-bit physical address of a map to use instead.
  UINT32 MmcfgTableAddr;
};
#pragma pack(pop)
static_assert(sizeof(KOVA_PCIE_LOCATION) == 8, "PCI Express view");
static_assert(sizeof(KOVA_CSR_LOCATION) == 8, "processor unit view");
static_assert(sizeof(KOVA_ADDRESS) == 16, "address record");
static_assert(offsetof(KOVA_ADDRESS, Pcie.Address) == 0, "address word at 0");
static_assert(offsetof(KOVA_ADDRESS, Pcie.Seg) == 4, "Seg at 4");
static_assert(offsetof(KOVA_ADDRESS, Pcie.Count) == 6, "Count at 6");
static_assert(offsetof(KOVA_ADDRESS, Csr.Offset) == 0, "Offset at 0");
static_assert(offsetof(KOVA_ADDRESS, Csr.FuncBlk) == 2, "FuncBlk at 2");
static_assert(offsetof(KOVA_ADDRESS, Csr.BoxType) == 3, "BoxType at 3");
static_assert(offsetof(KOVA_ADDRESS, Csr.BoxInst) == 4, "BoxInst at 4");
static_assert(offsetof(KOVA_ADDRESS, Csr.Socket) == 5, "Socket at 5");
static_assert(offsetof(KOVA_ADDRESS, Attribute) == 8, "Attribute at 8");
static_assert(offsetof(KOVA_ADDRESS, MmcfgTableAddr) == 12, "MmcfgTableAddr at 12");

// The record's kind and access width code, from Attribute.
inline UINT8 KovaAddrType(const KOVA_ADDRESS *Address) {
  return (UINT8)(Address->Attribute & KOVA_ATTRIBUTE_ADDR_TYPE_MASK);
}
inline UINT32 KovaAccessWidth(const KOVA_ADDRESS *Address) {
  return (Address->Attribute & KOVA_ATTRIBUTE_ACCESS_WIDTH_MASK) >> KOVA_ATTRIBUTE_ACCESS_WIDTH_SHIFT;
}
