// Status code types, values and extended-data records of PI platform initialisation,
// as this image sends them.
#pragma once

#include "Uefi/UefiBaseType.h"

typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

// Low byte of the type: the class.
constexpr UINT32 EFI_STATUS_CODE_TYPE_MASK = 0x000000FF;
constexpr UINT32 EFI_PROGRESS_CODE = 0x00000001;
constexpr UINT32 EFI_ERROR_CODE = 0x00000002;
constexpr UINT32 EFI_DEBUG_CODE = 0x00000003;
// High byte of the type: severity of an error code.
constexpr UINT32 EFI_ERROR_MINOR = 0x40000000;
constexpr UINT32 EFI_ERROR_MAJOR = 0x80000000;
constexpr UINT32 EFI_ERROR_UNRECOVERED = 0x90000000;

constexpr UINT32 EFI_SOFTWARE_DXE_BS_DRIVER = 0x03050000;
constexpr UINT32 EFI_SW_EC_ILLEGAL_SOFTWARE_STATE = 0x00000007;
constexpr UINT32 EFI_DC_UNSPECIFIED = 0x00000000;

// Header in front of every extended-data record. 20 bytes, packed.
#pragma pack(push, 1)
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};
#pragma pack(pop)
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20, "EFI_STATUS_CODE_DATA");
static_assert(offsetof(EFI_STATUS_CODE_DATA, Type) == 4, "Type at 4");

// Debug message record behind the header: level, twelve 8-byte argument
// slots, then the format string. The slots start 24 bytes after the header, so
// a header held at an 8-byte boundary gives aligned slots.
constexpr UINTN EFI_DEBUG_INFO_SLOT_COUNT = 12;
constexpr UINTN EFI_DEBUG_INFO_FORMAT_OFFSET = 100;
constexpr UINTN EFI_DEBUG_INFO_MAX_FORMAT = 104;  // bytes, terminator included
#pragma pack(push, 1)
struct EFI_DEBUG_INFO {
  UINT32 ErrorLevel;
  UINT64 Slots[EFI_DEBUG_INFO_SLOT_COUNT];
  // ASCII format string follows at offset 100.
};
#pragma pack(pop)
static_assert(sizeof(EFI_DEBUG_INFO) == EFI_DEBUG_INFO_FORMAT_OFFSET, "EFI_DEBUG_INFO");
static_assert(offsetof(EFI_DEBUG_INFO, Slots) == 4, "slots at 4");

// Assertion record behind the header: a 40-byte fixed part of which only the
// line number is filled, then the file name and the condition text, each
// zero-terminated. At most 200 bytes in all.
constexpr UINTN EFI_DEBUG_ASSERT_MAX_RECORD = 200;
#pragma pack(push, 1)
struct EFI_DEBUG_ASSERT_DATA {
  UINT8 NotFilled0[20];
  UINT32 LineNumber;
  UINT8 NotFilled1[16];
  // File name, then description.
};
#pragma pack(pop)
static_assert(sizeof(EFI_DEBUG_ASSERT_DATA) == 40, "EFI_DEBUG_ASSERT_DATA");
static_assert(offsetof(EFI_DEBUG_ASSERT_DATA, LineNumber) == 20, "LineNumber at 20");
