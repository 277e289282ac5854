// Finds the debug database path recorded in a loaded PE/COFF or TE image.
//
// The linker leaves a debug directory (data directory 6 of the optional
// header, or directory 1 of a TE header) of 28-byte entries; a CodeView
// entry points at a record that starts with a signature and holds the path
// of the program database the image was linked with. TE images are PE
// images whose DOS and PE headers were replaced by the 40-byte TE header:
// their RVAs still count from the original start, StrippedSize bytes before.
#include "IndustryStandard/PeImage.h"
#include "Library/BaseMemoryLib.h"
#include "Library/BasePeCoffGetEntryPointLib/PeCoffGetEntryPointSites.h"
#include "Library/DebugLib.h"
#include "Library/PeCoffGetEntryPointLib.h"

namespace {
constexpr UINTN kTeHeaderSize = sizeof(EFI_TE_IMAGE_HEADER);
constexpr UINTN kDebugEntrySize = sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY);

// Linkers write a handful of debug entries. The size comes from a header the
// walk may have found by chance, and each entry read is a memory access
// (device memory included): look at no more than this many.
constexpr UINTN kMaxDebugEntries = 64;

// Where the data directory of a PE32 or PE32+ optional header starts, and
// how many entries it says it has.
struct OPTIONAL_HEADER_LAYOUT {
  UINTN NumberOfRvaAndSizes;
  UINTN DataDirectory;
};
constexpr OPTIONAL_HEADER_LAYOUT kPe32Layout = {offsetof(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes),
                                                offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory)};
constexpr OPTIONAL_HEADER_LAYOUT kPe32PlusLayout = {offsetof(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes),
                                                    offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory)};
}  // namespace

CHAR8 *GetImagePdbPath(const VOID *Pe32Data) {
  if (Pe32Data == nullptr) {
    ASSERT(Pe32Data != nullptr, kPeCoffGetEntryPointSiteNullImage);
    return nullptr;
  }
  UINTN Base = (UINTN)Pe32Data;
  UINTN Header = Base;
  if (ReadPhysical<UINT16>(Base) == EFI_IMAGE_DOS_SIGNATURE) {
    Header = Base + (ReadPhysical<UINT32>(Base + offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew)) & 0xFFFF);
  }

  UINTN DirectoryAddress;
  UINT32 DirectorySize;
  UINTN RecordAdjust = 0;  // what a TE image's RVAs are off by
  if (ReadPhysical<UINT16>(Header) == EFI_TE_IMAGE_SIGNATURE) {
    RecordAdjust = kTeHeaderSize - ReadPhysical<UINT16>(Header + offsetof(EFI_TE_IMAGE_HEADER, StrippedSize));
    UINTN Debug = Header + offsetof(EFI_TE_IMAGE_HEADER, DataDirectory) +
                  EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG * sizeof(EFI_IMAGE_DATA_DIRECTORY);
    DirectoryAddress =
        Header + ReadPhysical<UINT32>(Debug + offsetof(EFI_IMAGE_DATA_DIRECTORY, VirtualAddress)) + RecordAdjust;
    DirectorySize = ReadPhysical<UINT32>(Debug + offsetof(EFI_IMAGE_DATA_DIRECTORY, Size));
  } else if (ReadPhysical<UINT32>(Header) == EFI_IMAGE_NT_SIGNATURE) {
    UINT16 Machine =
        ReadPhysical<UINT16>(Header + EFI_IMAGE_FILE_HEADER_OFFSET + offsetof(EFI_IMAGE_FILE_HEADER, Machine));
    UINTN Optional = Header + EFI_IMAGE_OPTIONAL_HEADER_OFFSET;
    UINT16 Magic = ReadPhysical<UINT16>(Optional);
    // The machine decides the layout; the magic only for machines it does not know.
    bool Pe32;
    if (Machine == EFI_IMAGE_MACHINE_IA32) {
      Pe32 = true;
    } else if (Machine == EFI_IMAGE_MACHINE_IA64 || Machine == EFI_IMAGE_MACHINE_X64) {
      Pe32 = false;
    } else if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
      Pe32 = true;
    } else if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
      Pe32 = false;
    } else {
      return nullptr;
    }
    const OPTIONAL_HEADER_LAYOUT &Layout = Pe32 ? kPe32Layout : kPe32PlusLayout;
    UINT32 DirectoryCount = ReadPhysical<UINT32>(Optional + Layout.NumberOfRvaAndSizes);
    if (DirectoryCount <= EFI_IMAGE_DIRECTORY_ENTRY_DEBUG) {
      return nullptr;
    }
    UINTN Debug = Optional + Layout.DataDirectory + EFI_IMAGE_DIRECTORY_ENTRY_DEBUG * sizeof(EFI_IMAGE_DATA_DIRECTORY);
    DirectoryAddress = Base + ReadPhysical<UINT32>(Debug + offsetof(EFI_IMAGE_DATA_DIRECTORY, VirtualAddress));
    DirectorySize = ReadPhysical<UINT32>(Debug + offsetof(EFI_IMAGE_DATA_DIRECTORY, Size));
  } else {
    return nullptr;
  }

  UINTN WalkSize = DirectorySize;
  if (WalkSize > kMaxDebugEntries * kDebugEntrySize) {
    WalkSize = kMaxDebugEntries * kDebugEntrySize;
  }
  for (UINTN Offset = 0; Offset + kDebugEntrySize <= WalkSize; Offset += kDebugEntrySize) {
    UINTN Entry = DirectoryAddress + Offset;
    if (ReadPhysical<UINT32>(Entry + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, Type)) !=
            EFI_IMAGE_DEBUG_TYPE_CODEVIEW ||
        ReadPhysical<UINT32>(Entry + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData)) == 0) {
      continue;
    }
    UINTN Record =
        Base + ReadPhysical<UINT32>(Entry + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, AddressOfRawData)) + RecordAdjust;
    switch (ReadPhysical<UINT32>(Record)) {
      case CODEVIEW_SIGNATURE_NB10:
        return (CHAR8 *)(Record + CODEVIEW_NB10_PATH_OFFSET);
      case CODEVIEW_SIGNATURE_RSDS:
        return (CHAR8 *)(Record + CODEVIEW_RSDS_PATH_OFFSET);
      case CODEVIEW_SIGNATURE_MTOC:
        return (CHAR8 *)(Record + CODEVIEW_MTOC_PATH_OFFSET);
      default:
        break;  // another kind of record: look further
    }
  }
  return nullptr;
}
