// Finds the debug database path recorded in a loaded PE/COFF or TE image.
//
// The linker leaves a debug directory (data directory 6 of the optional
// header, or directory 1 of a TE header) of 28-byte entries; a CodeView
// entry points at a record that starts with a signature and holds the path
// of the program database the image was linked with. TE images are PE
// images whose DOS and PE headers were replaced by the 40-byte TE header:
// their RVAs still count from the original start, StrippedSize bytes before.
#include "Library/PeCoffGetEntryPointLib.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"

namespace {
constexpr CHAR8 kSource[] = "Library/BasePeCoffGetEntryPointLib/PeCoffGetEntryPoint";

constexpr UINT16 kDosSignature = 0x5A4D;       // "MZ"
constexpr UINT32 kPeSignature = 0x00004550;    // "PE\0\0"
constexpr UINT16 kTeSignature = 0x5A56;        // "VZ"
constexpr UINTN  kDosLfanewOffset = 0x3C;

constexpr UINT16 kMachineI386 = 0x014C;
constexpr UINT16 kMachineEbc = 0x0200;
constexpr UINT16 kMachineX64 = 0x8664;
constexpr UINT16 kPe32Magic = 0x10B;
constexpr UINT16 kPe32PlusMagic = 0x20B;

// Offsets in the file header + optional header, from the "PE" signature.
constexpr UINTN kPeMachine = 4;
constexpr UINTN kPeOptionalHeader = 24;
constexpr UINTN kPe32NumberOfRvaAndSizes = 92;
constexpr UINTN kPe32DataDirectory = 96;
constexpr UINTN kPe32PlusNumberOfRvaAndSizes = 108;
constexpr UINTN kPe32PlusDataDirectory = 112;
constexpr UINTN kDebugDirectoryIndex = 6;

// TE header: signature, machine, sections, subsystem, stripped size at 6,
// entry, code base, image base, then directories 0 (relocations) and 1 (debug).
constexpr UINTN kTeHeaderSize = 40;
constexpr UINTN kTeStrippedSize = 6;
constexpr UINTN kTeDebugDirectory = 32;

// One IMAGE_DEBUG_DIRECTORY entry.
constexpr UINTN kDebugEntrySize = 28;
constexpr UINTN kDebugEntryType = 12;
constexpr UINTN kDebugEntrySizeOfData = 16;
constexpr UINTN kDebugEntryRva = 20;
constexpr UINT32 kDebugTypeCodeView = 2;
// Linkers write a handful of debug entries. The size comes from a header the
// walk may have found by chance, and each entry read is a memory access
// (device memory included): look at no more than this many.
constexpr UINTN kMaxDebugEntries = 64;

// CodeView record signatures, and where each keeps the path.
constexpr UINT32 kCodeViewNb10 = 0x3031424E;  // "NB10"
constexpr UINT32 kCodeViewRsds = 0x53445352;  // "RSDS"
constexpr UINT32 kCodeViewMtoc = 0x434F544D;  // "MTOC"
constexpr UINTN kNb10PathOffset = 16;
constexpr UINTN kRsdsPathOffset = 24;
constexpr UINTN kMtocPathOffset = 20;
}  // namespace

CHAR8 *GetImagePdbPath(const VOID *Pe32Data) {
  if (Pe32Data == nullptr) {
    ASSERT(Pe32Data != nullptr, "Pe32Data != ((void *) 0)", kSource, 176);
    return nullptr;
  }
  UINTN Base = (UINTN)Pe32Data;
  UINTN Header = Base;
  if (ReadPhysical<UINT16>(Base) == kDosSignature) {
    Header = Base + (ReadPhysical<UINT32>(Base + kDosLfanewOffset) & 0xFFFF);
  }

  UINTN DirectoryAddress;
  UINT32 DirectorySize;
  UINTN RecordAdjust = 0;  // what a TE image's RVAs are off by
  if (ReadPhysical<UINT16>(Header) == kTeSignature) {
    RecordAdjust = kTeHeaderSize - ReadPhysical<UINT16>(Header + kTeStrippedSize);
    DirectoryAddress = Header + ReadPhysical<UINT32>(Header + kTeDebugDirectory) + RecordAdjust;
    DirectorySize = ReadPhysical<UINT32>(Header + kTeDebugDirectory + 4);
  } else if (ReadPhysical<UINT32>(Header) == kPeSignature) {
    UINT16 Machine = ReadPhysical<UINT16>(Header + kPeMachine);
    UINTN Optional = Header + kPeOptionalHeader;
    UINT16 Magic = ReadPhysical<UINT16>(Optional);
    // The machine decides the layout; the magic only for machines it does not know.
    bool Pe32;
    if (Machine == kMachineI386) {
      Pe32 = true;
    } else if (Machine == kMachineEbc || Machine == kMachineX64) {
      Pe32 = false;
    } else if (Magic == kPe32Magic) {
      Pe32 = true;
    } else if (Magic == kPe32PlusMagic) {
      Pe32 = false;
    } else {
      return nullptr;
    }
    UINT32 DirectoryCount = ReadPhysical<UINT32>(Optional + (Pe32 ? kPe32NumberOfRvaAndSizes : kPe32PlusNumberOfRvaAndSizes));
    if (DirectoryCount <= kDebugDirectoryIndex) {
      return nullptr;
    }
    UINTN Entry = Optional + (Pe32 ? kPe32DataDirectory : kPe32PlusDataDirectory) + kDebugDirectoryIndex * 8;
    DirectoryAddress = Base + ReadPhysical<UINT32>(Entry);
    DirectorySize = ReadPhysical<UINT32>(Entry + 4);
  } else {
    return nullptr;
  }

  UINTN WalkSize = DirectorySize;
  if (WalkSize > kMaxDebugEntries * kDebugEntrySize) {
    WalkSize = kMaxDebugEntries * kDebugEntrySize;
  }
  for (UINTN Offset = 0; Offset + kDebugEntrySize <= WalkSize; Offset += kDebugEntrySize) {
    UINTN Entry = DirectoryAddress + Offset;
    if (ReadPhysical<UINT32>(Entry + kDebugEntryType) != kDebugTypeCodeView ||
        ReadPhysical<UINT32>(Entry + kDebugEntrySizeOfData) == 0) {
      continue;
    }
    UINTN Record = Base + ReadPhysical<UINT32>(Entry + kDebugEntryRva) + RecordAdjust;
    switch (ReadPhysical<UINT32>(Record)) {
      case kCodeViewNb10:
        return (CHAR8 *)(Record + kNb10PathOffset);
      case kCodeViewRsds:
        return (CHAR8 *)(Record + kRsdsPathOffset);
      case kCodeViewMtoc:
        return (CHAR8 *)(Record + kMtocPathOffset);
      default:
        break;  // another kind of record: look further
    }
  }
  return nullptr;
}
