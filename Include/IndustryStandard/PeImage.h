// PE/COFF image layouts, and the TE header that replaces the DOS and PE
// headers of images stripped for firmware volumes.
//
// Shared by the firmware (the dead-loop locator reads the debug directory of
// an image in memory) and by the emulated platform's loader. Only the parts
// either of them reads; every struct is packed and pinned to the byte layout
// linkers write.
#pragma once

#include "Uefi/UefiBaseType.h"

constexpr UINT16 EFI_IMAGE_DOS_SIGNATURE = 0x5A4D;     // "MZ"
constexpr UINT32 EFI_IMAGE_NT_SIGNATURE = 0x00004550;  // "PE\0\0"
constexpr UINT16 EFI_TE_IMAGE_SIGNATURE = 0x5A56;      // "VZ"

constexpr UINT16 EFI_IMAGE_MACHINE_IA32 = 0x014C;
constexpr UINT16 EFI_IMAGE_MACHINE_IA64 = 0x0200;  // Itanium
constexpr UINT16 EFI_IMAGE_MACHINE_X64 = 0x8664;

constexpr UINT16 EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10B;  // PE32
constexpr UINT16 EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;  // PE32+

constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION = 0xA;
constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 0xB;

// Data directory slots. The security slot holds the certificate table of a
// signed image: a file offset and size, not an RVA, and never loaded.
constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_SECURITY = 4;
constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_DEBUG = 6;
constexpr UINT32 EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES = 16;
// A TE header keeps two: base relocations, then debug.
constexpr UINT32 EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC = 0;
constexpr UINT32 EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG = 1;

// Debug directory entry types and CodeView record signatures, with the
// offset of the debug database path inside each kind of record.
constexpr UINT32 EFI_IMAGE_DEBUG_TYPE_CODEVIEW = 2;
constexpr UINT32 CODEVIEW_SIGNATURE_NB10 = 0x3031424E;  // "NB10"
constexpr UINT32 CODEVIEW_SIGNATURE_RSDS = 0x53445352;  // "RSDS"
constexpr UINT32 CODEVIEW_SIGNATURE_MTOC = 0x434F544D;  // "MTOC"
constexpr UINTN CODEVIEW_NB10_PATH_OFFSET = 16;         // signature, offset, time stamp, age
constexpr UINTN CODEVIEW_RSDS_PATH_OFFSET = 24;         // signature, GUID, age
constexpr UINTN CODEVIEW_MTOC_PATH_OFFSET = 20;         // signature, UUID

#pragma pack(push, 1)
struct EFI_IMAGE_DOS_HEADER {
  UINT16 e_magic;
  UINT16 e_unused[29];
  UINT32 e_lfanew;  // offset of the PE signature
};
static_assert(sizeof(EFI_IMAGE_DOS_HEADER) == 64 && offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew) == 0x3C, "DOS header");

// Follows the 4-byte PE signature.
struct EFI_IMAGE_FILE_HEADER {
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
};
static_assert(sizeof(EFI_IMAGE_FILE_HEADER) == 20, "COFF file header");

constexpr UINT16 EFI_IMAGE_FILE_RELOCS_STRIPPED = 0x0001;

// Offsets from the PE signature.
constexpr UINTN EFI_IMAGE_FILE_HEADER_OFFSET = 4;
constexpr UINTN EFI_IMAGE_OPTIONAL_HEADER_OFFSET = EFI_IMAGE_FILE_HEADER_OFFSET + sizeof(EFI_IMAGE_FILE_HEADER);

struct EFI_IMAGE_DATA_DIRECTORY {
  UINT32 VirtualAddress;
  UINT32 Size;
};
static_assert(sizeof(EFI_IMAGE_DATA_DIRECTORY) == 8, "data directory");

struct EFI_IMAGE_OPTIONAL_HEADER32 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT32 BaseOfData;
  UINT32 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT32 SizeOfStackReserve;
  UINT32 SizeOfStackCommit;
  UINT32 SizeOfHeapReserve;
  UINT32 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes) == 92, "PE32 NumberOfRvaAndSizes");
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) == 96, "PE32 data directories");
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER32) == 224, "full PE32 optional header");

struct EFI_IMAGE_OPTIONAL_HEADER64 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT64 SizeOfStackReserve;
  UINT64 SizeOfStackCommit;
  UINT64 SizeOfHeapReserve;
  UINT64 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase) == 24, "ImageBase");
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage) == 56, "SizeOfImage");
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, Subsystem) == 68, "Subsystem");
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes) == 108, "PE32+ NumberOfRvaAndSizes");
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) == 112, "PE32+ data directories");
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER64) == 240, "full PE32+ optional header");

struct EFI_IMAGE_SECTION_HEADER {
  CHAR8 Name[8];  // not necessarily zero-terminated
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
};
static_assert(sizeof(EFI_IMAGE_SECTION_HEADER) == 40, "section header");

constexpr UINT32 EFI_IMAGE_SCN_CNT_CODE = 0x00000020;
constexpr UINT32 EFI_IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040;
constexpr UINT32 EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x00000080;
constexpr UINT32 EFI_IMAGE_SCN_MEM_EXECUTE = 0x20000000;
constexpr UINT32 EFI_IMAGE_SCN_MEM_READ = 0x40000000;
constexpr UINT32 EFI_IMAGE_SCN_MEM_WRITE = 0x80000000;

// A block of base relocations for one 4 KiB page; 16-bit entries follow,
// the type in the high 4 bits and the page offset in the low 12.
struct EFI_IMAGE_BASE_RELOCATION {
  UINT32 VirtualAddress;
  UINT32 SizeOfBlock;  // including this header
};
static_assert(sizeof(EFI_IMAGE_BASE_RELOCATION) == 8, "relocation block header");

constexpr UINT16 EFI_IMAGE_REL_BASED_ABSOLUTE = 0;  // padding that keeps blocks 32-bit aligned
constexpr UINT16 EFI_IMAGE_REL_BASED_DIR64 = 10;    // add the load delta to a 64-bit pointer

struct EFI_IMAGE_DEBUG_DIRECTORY_ENTRY {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT32 Type;
  UINT32 SizeOfData;
  UINT32 AddressOfRawData;  // RVA of the record once loaded (0 if not loaded)
  UINT32 PointerToRawData;  // file offset of the record
};
static_assert(sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) == 28, "debug directory entry");
static_assert(offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, Type) == 12, "Type");
static_assert(offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, AddressOfRawData) == 20, "AddressOfRawData");

// TE header: its RVAs still count from the start of the original image,
// StrippedSize bytes before the end of this header's replacement.
struct EFI_TE_IMAGE_HEADER {
  UINT16 Signature;
  UINT16 Machine;
  UINT8 NumberOfSections;
  UINT8 Subsystem;
  UINT16 StrippedSize;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[2];
};
static_assert(sizeof(EFI_TE_IMAGE_HEADER) == 40, "TE header");
static_assert(offsetof(EFI_TE_IMAGE_HEADER, StrippedSize) == 6, "StrippedSize");
static_assert(offsetof(EFI_TE_IMAGE_HEADER, DataDirectory) == 24, "TE data directories");
#pragma pack(pop)
