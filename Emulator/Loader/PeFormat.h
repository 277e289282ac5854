// On-disk layout of the PE32+ images the loader accepts.
//
// Only the parts the loader reads: the DOS stub header (for the offset of the
// PE header), the COFF file header, the 64-bit optional header with its data
// directories, the section table, base relocation blocks and debug directory
// entries. Every struct is packed and checked against the byte layout the
// linker writes, so the loader can copy a header out of an untrusted buffer
// with memcpy and never depend on the compiler's padding.
// Used by PeImage.cpp and by the tests' image builder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace emu::pe {

constexpr uint16_t kDosMagic = 0x5A4D;         // "MZ"
constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr uint16_t kMachineX64 = 0x8664;
constexpr uint16_t kOptionalMagicPe32Plus = 0x20B;
constexpr uint16_t kOptionalMagicPe32 = 0x10B;
constexpr uint16_t kSubsystemEfiBootServiceDriver = 0xB;

// COFF characteristics.
constexpr uint16_t kFileRelocsStripped = 0x0001;

// Section characteristics.
constexpr uint32_t kScnCode = 0x00000020;
constexpr uint32_t kScnInitializedData = 0x00000040;
constexpr uint32_t kScnUninitializedData = 0x00000080;
constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr uint32_t kScnMemRead = 0x40000000;
constexpr uint32_t kScnMemWrite = 0x80000000;

// Data directory slots.
constexpr uint32_t kDirBaseReloc = 5;
constexpr uint32_t kDirDebug = 6;
constexpr uint32_t kMaxDataDirectories = 16;

// Base relocation types (high 4 bits of each 16-bit entry).
constexpr uint16_t kRelBasedAbsolute = 0;  // padding to keep blocks 32-bit aligned
constexpr uint16_t kRelBasedDir64 = 10;    // add the load delta to a 64-bit pointer
constexpr uint32_t kRelocBlockHeaderSize = 8;

// Debug directory.
constexpr uint32_t kDebugTypeCodeView = 2;
constexpr uint32_t kCodeViewRsds = 0x53445352;  // "RSDS"
constexpr uint32_t kRsdsPathOffset = 24;        // signature, GUID, age, then the PDB path

#pragma pack(push, 1)
struct DosHeader {
  uint16_t e_magic;
  uint16_t e_unused[29];
  uint32_t e_lfanew;  // file offset of the PE signature
};
static_assert(sizeof(DosHeader) == 64 && offsetof(DosHeader, e_lfanew) == 60, "DOS header");

struct FileHeader {
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
};
static_assert(sizeof(FileHeader) == 20, "COFF file header");

struct DataDirectory {
  uint32_t VirtualAddress;
  uint32_t Size;
};
static_assert(sizeof(DataDirectory) == 8, "data directory");

struct OptionalHeader64 {
  uint16_t Magic;
  uint8_t MajorLinkerVersion;
  uint8_t MinorLinkerVersion;
  uint32_t SizeOfCode;
  uint32_t SizeOfInitializedData;
  uint32_t SizeOfUninitializedData;
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode;
  uint64_t ImageBase;
  uint32_t SectionAlignment;
  uint32_t FileAlignment;
  uint16_t MajorOperatingSystemVersion;
  uint16_t MinorOperatingSystemVersion;
  uint16_t MajorImageVersion;
  uint16_t MinorImageVersion;
  uint16_t MajorSubsystemVersion;
  uint16_t MinorSubsystemVersion;
  uint32_t Win32VersionValue;
  uint32_t SizeOfImage;
  uint32_t SizeOfHeaders;
  uint32_t CheckSum;
  uint16_t Subsystem;
  uint16_t DllCharacteristics;
  uint64_t SizeOfStackReserve;
  uint64_t SizeOfStackCommit;
  uint64_t SizeOfHeapReserve;
  uint64_t SizeOfHeapCommit;
  uint32_t LoaderFlags;
  uint32_t NumberOfRvaAndSizes;
  DataDirectory Directory[kMaxDataDirectories];
};
static_assert(offsetof(OptionalHeader64, ImageBase) == 24, "ImageBase");
static_assert(offsetof(OptionalHeader64, SizeOfImage) == 56, "SizeOfImage");
static_assert(offsetof(OptionalHeader64, Subsystem) == 68, "Subsystem");
static_assert(offsetof(OptionalHeader64, NumberOfRvaAndSizes) == 108, "NumberOfRvaAndSizes");
static_assert(offsetof(OptionalHeader64, Directory) == 112, "data directories");
static_assert(sizeof(OptionalHeader64) == 240, "full PE32+ optional header");

struct SectionHeader {
  char Name[8];  // not necessarily zero-terminated
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t SizeOfRawData;
  uint32_t PointerToRawData;
  uint32_t PointerToRelocations;
  uint32_t PointerToLinenumbers;
  uint16_t NumberOfRelocations;
  uint16_t NumberOfLinenumbers;
  uint32_t Characteristics;
};
static_assert(sizeof(SectionHeader) == 40, "section header");

struct BaseRelocationBlock {
  uint32_t PageRva;
  uint32_t BlockSize;  // including this header and the 16-bit entries after it
};
static_assert(sizeof(BaseRelocationBlock) == kRelocBlockHeaderSize, "relocation block header");

struct DebugDirectoryEntry {
  uint32_t Characteristics;
  uint32_t TimeDateStamp;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
  uint32_t Type;
  uint32_t SizeOfData;
  uint32_t AddressOfRawData;  // RVA of the record once loaded (0 if not loaded)
  uint32_t PointerToRawData;  // file offset of the record
};
static_assert(sizeof(DebugDirectoryEntry) == 28, "debug directory entry");
#pragma pack(pop)

// Offsets from the PE signature.
constexpr uint32_t kFileHeaderOffset = 4;
constexpr uint32_t kOptionalHeaderOffset = kFileHeaderOffset + sizeof(FileHeader);

}  // namespace emu::pe
