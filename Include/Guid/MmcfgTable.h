// The PCI Express segment map: where each PCI segment's memory-mapped
// configuration window (MMCFG) lies, as every module of the boot shares it
// through one dynamic-ex pointer setting.
//
// A 16-byte header of our own, then one 16-byte entry per segment (entry n
// for segment n) in the layout of the configuration-space base address
// allocation structures of the ACPI MCFG table. All fields little-endian and
// packed. A table in memory holds as many entries as its Length says; the
// array below is sized for the template built into the image.
#pragma once

#include "Uefi/UefiBaseType.h"

#pragma pack(push, 1)
struct MMCFG_TABLE_HEADER {
  UINT32 Signature;    // "MCFG" in the template; nobody checks it
  UINT32 Length;       // 16 + 16 x entries; 0: the map has not been filled yet
  UINT8 Revision;      // 1 in the template; never read
  UINT8 SegMax;        // a segment number must be below this
  UINT16 ValidSegMap;  // bit n set: segment n may be addressed
  UINT32 Reserved;
};

struct MMCFG_SEGMENT {
  UINT64 BaseAddress;  // bus b's registers at BaseAddress + b x 2^20 + dev x 2^15 + fn x 2^12
  UINT16 SegmentNumber;
  UINT8 StartBus;
  UINT8 EndBus;
  UINT32 Reserved;
};

constexpr UINT32 MMCFG_TEMPLATE_SEGMENT_COUNT = 8;

struct MMCFG_TABLE {
  MMCFG_TABLE_HEADER Header;
  MMCFG_SEGMENT Segment[MMCFG_TEMPLATE_SEGMENT_COUNT];
};
#pragma pack(pop)
static_assert(sizeof(MMCFG_TABLE_HEADER) == 16, "segment map header");
static_assert(offsetof(MMCFG_TABLE_HEADER, Length) == 4, "Length at 4");
static_assert(offsetof(MMCFG_TABLE_HEADER, Revision) == 8, "Revision at 8");
static_assert(offsetof(MMCFG_TABLE_HEADER, SegMax) == 9, "SegMax at 9");
static_assert(offsetof(MMCFG_TABLE_HEADER, ValidSegMap) == 10, "ValidSegMap at 10");
static_assert(offsetof(MMCFG_TABLE_HEADER, Reserved) == 12, "Reserved at 12");
static_assert(sizeof(MMCFG_SEGMENT) == 16, "segment entry");
static_assert(offsetof(MMCFG_SEGMENT, SegmentNumber) == 8, "SegmentNumber at 8");
static_assert(offsetof(MMCFG_SEGMENT, StartBus) == 10, "StartBus at 10");
static_assert(offsetof(MMCFG_SEGMENT, EndBus) == 11, "EndBus at 11");
static_assert(offsetof(MMCFG_SEGMENT, Reserved) == 12, "Reserved at 12");
static_assert(offsetof(MMCFG_TABLE, Segment) == 16, "entries at 16");
static_assert(sizeof(MMCFG_TABLE) == 144, "template table");

// "MCFG" as the little-endian u32 of the Signature field.
constexpr UINT32 MMCFG_TABLE_SIGNATURE = 0x4746434D;

// The setting that holds the shared map: a pointer entry whose size the
// platform chooses larger than the map, empty (Length 0) by default.
inline constexpr EFI_GUID gEfiTamrikPkgTokenSpaceGuid = {
    0xFCDD2EFC, 0x6CA8, 0x4D0B, {0x9D, 0x00, 0x6F, 0x9C, 0xFA, 0x57, 0x8F, 0x98}};
constexpr UINTN PcdMmcfgTableToken = 17U;
