// Hand-off block (HOB) list layouts of the PI platform initialisation standard.
//
// The list is a run of HOBs, each starting with the generic header; the next
// HOB lies HobLength bytes further on, and the list ends with a HOB of type
// END_OF_HOB_LIST.
#pragma once

#include "Uefi/UefiBaseType.h"

constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
constexpr UINT16 EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
constexpr UINT16 EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
constexpr UINT16 EFI_HOB_TYPE_UNUSED = 0xFFFE;
constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

constexpr UINT32 EFI_HOB_HANDOFF_TABLE_VERSION = 0x0009;

struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8, "EFI_HOB_GENERIC_HEADER");

struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  UINT64 EfiMemoryTop;
  UINT64 EfiMemoryBottom;
  UINT64 EfiFreeMemoryTop;
  UINT64 EfiFreeMemoryBottom;
  UINT64 EfiEndOfHobList;
};
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56, "PHIT HOB");

struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  // Data follows.
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24, "GUID extension HOB header");
static_assert(offsetof(EFI_HOB_GUID_TYPE, Name) == 8, "HOB name");
