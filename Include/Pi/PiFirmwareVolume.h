// Firmware volume (FV) header layout: the header, its block map and the
// attribute bits, and the GUID of the file system the volume's files follow.
//
// The header starts the volume; its block map lists runs of equal blocks
// and ends with an all-zero entry. The header is HeaderLength bytes, block
// map and terminator included, and its 16-bit words sum to zero. Files
// follow it on 8-byte boundaries; what follows the last file is free space
// in the erased state.
#pragma once

#include "Uefi/UefiBaseType.h"

// The file system of volumes whose files are at most 16 MiB each.
inline constexpr EFI_GUID gEfiFirmwareFileSystem2Guid = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
// The file system that also has large files (not used here, named to refuse it by name).
inline constexpr EFI_GUID gEfiFirmwareFileSystem3Guid = {
    0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

// "_FVH", little-endian.
constexpr UINT32 EFI_FVH_SIGNATURE = 0x4856465F;
constexpr UINT8 EFI_FVH_REVISION = 0x02;

typedef UINT32 EFI_FVB_ATTRIBUTES_2;
constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_DISABLED_CAP = 0x00000001;
constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_ENABLED_CAP = 0x00000002;
constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_STATUS = 0x00000004;
constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_DISABLED_CAP = 0x00000008;
constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_ENABLED_CAP = 0x00000010;
constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_STATUS = 0x00000020;
constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_LOCK_CAP = 0x00000040;
constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_LOCK_STATUS = 0x00000080;
constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_STICKY_WRITE = 0x00000200;
constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_MEMORY_MAPPED = 0x00000400;
constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_ERASE_POLARITY = 0x00000800;
constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_LOCK_CAP = 0x00001000;
constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_LOCK_STATUS = 0x00002000;
constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_LOCK_CAP = 0x00004000;
constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_LOCK_STATUS = 0x00008000;
constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_ALIGNMENT = 0x001F0000;
constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_ALIGNMENT_16 = 0x00040000;
constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WEAK_ALIGNMENT = 0x80000000;

#pragma pack(push, 1)

struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};

struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  EFI_FVB_ATTRIBUTES_2 Attributes;
  UINT16 HeaderLength;
  UINT16 Checksum;
  UINT16 ExtHeaderOffset;  // 0: no extended header
  UINT8 Reserved[1];
  UINT8 Revision;
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];  // more entries may follow, then a zero one
};

// The extended header, where ExtHeaderOffset points.
struct EFI_FIRMWARE_VOLUME_EXT_HEADER {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;
};

#pragma pack(pop)

static_assert(sizeof(EFI_FV_BLOCK_MAP_ENTRY) == 8, "EFI_FV_BLOCK_MAP_ENTRY");
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 64, "EFI_FIRMWARE_VOLUME_HEADER with one block map entry");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 16, "FileSystemGuid at 16");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32, "FvLength at 32");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 40, "Signature at 40");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes) == 44, "Attributes at 44");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48, "HeaderLength at 48");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 50, "Checksum at 50");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 52, "ExtHeaderOffset at 52");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 55, "Revision at 55");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 56, "BlockMap at 56");
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20, "EFI_FIRMWARE_VOLUME_EXT_HEADER");
