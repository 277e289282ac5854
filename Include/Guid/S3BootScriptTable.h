// The S3 boot script table: the register writes the platform repeats when it
// resumes from S3, as every image that records them shares it.
//
// The control record lives in reserved memory below 4 GiB and is named by a
// dynamic-ex setting; the table is a byte array of variable-length entries
// (header first, then the entries in the order placed, then - once closed - a
// terminator). Every entry starts with a u16 opcode and a u8 length that
// covers the whole entry. All fields little-endian and packed.
#pragma once

#include "Uefi/UefiBaseType.h"

// ---- Control record -----------------------------------------------------------
#pragma pack(push, 1)
struct BOOT_SCRIPT_TABLE_CONTROL {
  UINT64 TableAddress;     // first byte of the table; 0 while none exists
  UINT32 UsedLength;       // header and entries, never the terminator
  UINT16 PageCount;        // 4096-byte pages the table holds
  UINT8 InsideSmm;         // 1 in the SMM copy only
  UINT8 RuntimeReached;    // 1 once the SMM runtime notification ran
  UINT32 BootTimeLength;   // boot-time part with its terminator, taken at runtime
  UINT8 Locked;            // 1 once the DXE SMM ready-to-lock notification ran
  UINT8 RestoredOnResume;  // 1 in the image saved for resume (and after it is written back)
  UINT8 Reserved[2];
};
#pragma pack(pop)
static_assert(sizeof(BOOT_SCRIPT_TABLE_CONTROL) == 24, "control record");
static_assert(offsetof(BOOT_SCRIPT_TABLE_CONTROL, UsedLength) == 8, "UsedLength at 8");
static_assert(offsetof(BOOT_SCRIPT_TABLE_CONTROL, PageCount) == 12, "PageCount at 12");
static_assert(offsetof(BOOT_SCRIPT_TABLE_CONTROL, InsideSmm) == 14, "InsideSmm at 14");
static_assert(offsetof(BOOT_SCRIPT_TABLE_CONTROL, RuntimeReached) == 15, "RuntimeReached at 15");
static_assert(offsetof(BOOT_SCRIPT_TABLE_CONTROL, BootTimeLength) == 16, "BootTimeLength at 16");
static_assert(offsetof(BOOT_SCRIPT_TABLE_CONTROL, Locked) == 20, "Locked at 20");
static_assert(offsetof(BOOT_SCRIPT_TABLE_CONTROL, RestoredOnResume) == 21, "RestoredOnResume at 21");

// ---- Entries --------------------------------------------------------------------
constexpr UINT16 BOOT_SCRIPT_TABLE_OPCODE = 0x00AA;
constexpr UINT16 EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE = 0x0002;
constexpr UINT16 BOOT_SCRIPT_TERMINATE_OPCODE = 0x00FF;
constexpr UINT16 BOOT_SCRIPT_TABLE_VERSION = 0x0001;

// Width codes of boot-script register accesses; a value is 1 << (code & 3)
// bytes. FIFO: every value goes to the same address. Fill: the first value
// goes to every address.
enum EFI_BOOT_SCRIPT_WIDTH : UINT32 {
  EfiBootScriptWidthUint8,
  EfiBootScriptWidthUint16,
  EfiBootScriptWidthUint32,
  EfiBootScriptWidthUint64,
  EfiBootScriptWidthFifoUint8,
  EfiBootScriptWidthFifoUint16,
  EfiBootScriptWidthFifoUint32,
  EfiBootScriptWidthFifoUint64,
  EfiBootScriptWidthFillUint8,
  EfiBootScriptWidthFillUint16,
  EfiBootScriptWidthFillUint32,
  EfiBootScriptWidthFillUint64,
  EfiBootScriptWidthMaximum
};

#pragma pack(push, 1)
struct BOOT_SCRIPT_ENTRY_HEAD {
  UINT16 OpCode;
  UINT8 Length;
};
struct BOOT_SCRIPT_HEADER_ENTRY {
  UINT16 OpCode;       // BOOT_SCRIPT_TABLE_OPCODE
  UINT8 Length;        // 13
  UINT16 Version;      // BOOT_SCRIPT_TABLE_VERSION
  UINT32 TableLength;  // the table with its terminator, set at every close; 0 before the first
  UINT8 Reserved[4];   // never written by the recorder
};
struct BOOT_SCRIPT_MEM_WRITE_ENTRY {
  UINT16 OpCode;   // EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE
  UINT8 Length;    // 19 + value size x Count
  UINT32 Width;    // EFI_BOOT_SCRIPT_WIDTH, stored whole
  UINT32 Count;    // number of values (low 32 bits)
  UINT64 Address;  // first register
  // the values follow, byte for byte
};
struct BOOT_SCRIPT_TERMINATOR_ENTRY {
  UINT16 OpCode;  // BOOT_SCRIPT_TERMINATE_OPCODE
  UINT8 Length;   // 3
};
#pragma pack(pop)
static_assert(sizeof(BOOT_SCRIPT_ENTRY_HEAD) == 3, "entry head");
static_assert(sizeof(BOOT_SCRIPT_HEADER_ENTRY) == 13, "header entry");
static_assert(offsetof(BOOT_SCRIPT_HEADER_ENTRY, Version) == 3, "Version at 3");
static_assert(offsetof(BOOT_SCRIPT_HEADER_ENTRY, TableLength) == 5, "TableLength at 5");
static_assert(sizeof(BOOT_SCRIPT_MEM_WRITE_ENTRY) == 19, "memory-write head");
static_assert(offsetof(BOOT_SCRIPT_MEM_WRITE_ENTRY, Width) == 3, "Width at 3");
static_assert(offsetof(BOOT_SCRIPT_MEM_WRITE_ENTRY, Count) == 7, "Count at 7");
static_assert(offsetof(BOOT_SCRIPT_MEM_WRITE_ENTRY, Address) == 11, "Address at 11");
static_assert(sizeof(BOOT_SCRIPT_TERMINATOR_ENTRY) == 3, "terminator");

// ---- Lock boxes that carry the table across S3 ---------------------------------
// The whole table (PageCount x 4096 bytes from TableAddress), from the lock on.
inline constexpr EFI_GUID gBootScriptDataLockBoxGuid = {
    0xAEA6B965, 0xDCF5, 0x4311, {0xB4, 0xB8, 0x0F, 0x12, 0x46, 0x44, 0x94, 0xD2}};
// The control record's TableAddress, 8 bytes.
inline constexpr EFI_GUID gBootScriptHeaderLockBoxGuid = {
    0x1810AB4A, 0x2314, 0x4DF6, {0x81, 0xEB, 0x67, 0xC6, 0xEC, 0x05, 0x85, 0x91}};
// The boot-time part of the table (BootTimeLength bytes).
inline constexpr EFI_GUID gBootScriptBootTimeLockBoxGuid = {
    0xB5AF1D7A, 0xB8CF, 0x4EB3, {0x89, 0x25, 0xA8, 0x20, 0xE1, 0x6B, 0x68, 0x7D}};
// The control record in use, 24 bytes, saved with RestoredOnResume set.
inline constexpr EFI_GUID gBootScriptSmmControlLockBoxGuid = {
    0x627EE2DA, 0x3BF9, 0x439B, {0x92, 0x9F, 0x2E, 0x0E, 0x6E, 0x9D, 0xBA, 0x62}};

// ---- The dynamic-ex settings that share the records between images ----------------
inline constexpr EFI_GUID gS3BootScriptTokenSpaceGuid = {
    0xA1AFF049, 0xFDEB, 0x442A, {0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC}};
constexpr UINTN PcdS3BootScriptControlPtrToken = 0x30000;     // the shared control record
constexpr UINTN PcdS3BootScriptSmmControlPtrToken = 0x30001;  // the SMM copy
