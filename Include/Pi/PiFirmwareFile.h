// Firmware file (FFS) layouts: the file header, the common section header and
// the section types a driver file carries.
//
// A file is a 24-byte header followed by its data; the data of a driver is a
// run of sections, each starting on a 4-byte boundary. Sizes are 24-bit
// little-endian byte counts that include their own header.
#pragma once

#include "Uefi/UefiBaseType.h"

// ---- File types ------------------------------------------------------------
typedef UINT8 EFI_FV_FILETYPE;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_RAW = 0x01;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FREEFORM = 0x02;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_SECURITY_CORE = 0x03;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_PEI_CORE = 0x04;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DXE_CORE = 0x05;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_PEIM = 0x06;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DRIVER = 0x07;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER = 0x08;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_APPLICATION = 0x09;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_MM = 0x0A;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FFS_PAD = 0xF0;

// ---- File attributes -------------------------------------------------------
typedef UINT8 EFI_FFS_FILE_ATTRIBUTES;
constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_LARGE_FILE = 0x01;
constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02;
constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_FIXED = 0x04;
constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_DATA_ALIGNMENT = 0x38;
constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_CHECKSUM = 0x40;

// The data checksum of a file without FFS_ATTRIB_CHECKSUM.
constexpr UINT8 FFS_FIXED_CHECKSUM = 0xAA;

// ---- File state ------------------------------------------------------------
// Bits set one after the other as a file is written; in a volume whose
// erased state is 1 they are stored inverted.
typedef UINT8 EFI_FFS_FILE_STATE;
constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_CONSTRUCTION = 0x01;
constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_VALID = 0x02;
constexpr EFI_FFS_FILE_STATE EFI_FILE_DATA_VALID = 0x04;
constexpr EFI_FFS_FILE_STATE EFI_FILE_MARKED_FOR_UPDATE = 0x08;
constexpr EFI_FFS_FILE_STATE EFI_FILE_DELETED = 0x10;
constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_INVALID = 0x20;
// A file whose header and data are written and valid: the state every
// finished file carries.
constexpr EFI_FFS_FILE_STATE EFI_FILE_COMPLETED =
    EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;

// A 24-bit Size (of a file or a section) of all ones: the real size is in
// the extended 32-bit field behind the header.
constexpr UINT32 FFS_SIZE_IN_EXTENDED_FIELD = 0xFFFFFF;

#pragma pack(push, 1)

struct EFI_FFS_INTEGRITY_CHECK_PAIR {
  UINT8 Header;  // makes the 8-bit sum of the header zero (State and File counted as 0)
  UINT8 File;    // makes the 8-bit sum of the data zero, or FFS_FIXED_CHECKSUM
};

union EFI_FFS_INTEGRITY_CHECK {
  EFI_FFS_INTEGRITY_CHECK_PAIR Checksum;
  UINT16 Checksum16;
};

struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  UINT8 Size[3];  // header included
  EFI_FFS_FILE_STATE State;
};

// ---- Sections --------------------------------------------------------------
typedef UINT8 EFI_SECTION_TYPE;
// Encapsulation sections hold further sections.
constexpr EFI_SECTION_TYPE EFI_SECTION_COMPRESSION = 0x01;
constexpr EFI_SECTION_TYPE EFI_SECTION_GUID_DEFINED = 0x02;
constexpr EFI_SECTION_TYPE EFI_SECTION_DISPOSABLE = 0x03;
// Leaf sections.
constexpr EFI_SECTION_TYPE EFI_SECTION_PE32 = 0x10;
constexpr EFI_SECTION_TYPE EFI_SECTION_PIC = 0x11;
constexpr EFI_SECTION_TYPE EFI_SECTION_TE = 0x12;
constexpr EFI_SECTION_TYPE EFI_SECTION_DXE_DEPEX = 0x13;
constexpr EFI_SECTION_TYPE EFI_SECTION_VERSION = 0x14;
constexpr EFI_SECTION_TYPE EFI_SECTION_USER_INTERFACE = 0x15;
constexpr EFI_SECTION_TYPE EFI_SECTION_COMPATIBILITY16 = 0x16;
constexpr EFI_SECTION_TYPE EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17;
constexpr EFI_SECTION_TYPE EFI_SECTION_FREEFORM_SUBTYPE_GUID = 0x18;
constexpr EFI_SECTION_TYPE EFI_SECTION_RAW = 0x19;
constexpr EFI_SECTION_TYPE EFI_SECTION_PEI_DEPEX = 0x1B;
constexpr EFI_SECTION_TYPE EFI_SECTION_MM_DEPEX = 0x1C;

struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];  // header included; 0xFFFFFF means an extended size follows
  EFI_SECTION_TYPE Type;
};

// A version section: the header, then the build number, then a
// NUL-terminated UTF-16 string.
struct EFI_VERSION_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  UINT16 BuildNumber;
};

#pragma pack(pop)

static_assert(sizeof(EFI_FFS_INTEGRITY_CHECK) == 2, "EFI_FFS_INTEGRITY_CHECK");
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24, "EFI_FFS_FILE_HEADER");
static_assert(offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) == 16, "IntegrityCheck at 16");
static_assert(offsetof(EFI_FFS_FILE_HEADER, Type) == 18, "Type at 18");
static_assert(offsetof(EFI_FFS_FILE_HEADER, Attributes) == 19, "Attributes at 19");
static_assert(offsetof(EFI_FFS_FILE_HEADER, Size) == 20, "Size at 20");
static_assert(offsetof(EFI_FFS_FILE_HEADER, State) == 23, "State at 23");
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4, "EFI_COMMON_SECTION_HEADER");
static_assert(offsetof(EFI_COMMON_SECTION_HEADER, Type) == 3, "section Type at 3");
static_assert(sizeof(EFI_VERSION_SECTION) == 6, "EFI_VERSION_SECTION");
