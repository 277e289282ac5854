// The loader's names for the PE32+ layouts it reads.
//
// The layouts themselves are the shared ones of IndustryStandard/PeImage.h
// (packed, pinned to the bytes linkers write), so the loader can copy a
// header out of an untrusted buffer with memcpy and never depend on the
// compiler's padding. Used by PeImage.cpp and by the tests' image builder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "IndustryStandard/PeImage.h"

namespace emu::pe {

constexpr uint16_t kDosMagic = EFI_IMAGE_DOS_SIGNATURE;
constexpr uint32_t kPeSignature = EFI_IMAGE_NT_SIGNATURE;
constexpr uint16_t kMachineX64 = EFI_IMAGE_MACHINE_X64;
constexpr uint16_t kOptionalMagicPe32Plus = EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
constexpr uint16_t kOptionalMagicPe32 = EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC;
constexpr uint16_t kSubsystemEfiBootServiceDriver = EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
constexpr uint16_t kSubsystemEfiApplication = EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION;

constexpr uint16_t kFileRelocsStripped = EFI_IMAGE_FILE_RELOCS_STRIPPED;

constexpr uint32_t kScnCode = EFI_IMAGE_SCN_CNT_CODE;
constexpr uint32_t kScnInitializedData = EFI_IMAGE_SCN_CNT_INITIALIZED_DATA;
constexpr uint32_t kScnUninitializedData = EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA;
constexpr uint32_t kScnMemExecute = EFI_IMAGE_SCN_MEM_EXECUTE;
constexpr uint32_t kScnMemRead = EFI_IMAGE_SCN_MEM_READ;
constexpr uint32_t kScnMemWrite = EFI_IMAGE_SCN_MEM_WRITE;

constexpr uint32_t kDirSecurity = EFI_IMAGE_DIRECTORY_ENTRY_SECURITY;
constexpr uint32_t kDirBaseReloc = EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC;
// Each certificate of the table starts on an 8-byte boundary of the file.
constexpr uint32_t kCertificateAlignment = 8;
constexpr uint32_t kDirDebug = EFI_IMAGE_DIRECTORY_ENTRY_DEBUG;
constexpr uint32_t kMaxDataDirectories = EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES;

constexpr uint16_t kRelBasedAbsolute = EFI_IMAGE_REL_BASED_ABSOLUTE;
constexpr uint16_t kRelBasedDir64 = EFI_IMAGE_REL_BASED_DIR64;
constexpr uint32_t kRelocBlockHeaderSize = sizeof(EFI_IMAGE_BASE_RELOCATION);

constexpr uint32_t kDebugTypeCodeView = EFI_IMAGE_DEBUG_TYPE_CODEVIEW;
constexpr uint32_t kCodeViewRsds = CODEVIEW_SIGNATURE_RSDS;
constexpr uint32_t kRsdsPathOffset = CODEVIEW_RSDS_PATH_OFFSET;

using DosHeader = EFI_IMAGE_DOS_HEADER;
using FileHeader = EFI_IMAGE_FILE_HEADER;
using DataDirectory = EFI_IMAGE_DATA_DIRECTORY;
using OptionalHeader64 = EFI_IMAGE_OPTIONAL_HEADER64;
using SectionHeader = EFI_IMAGE_SECTION_HEADER;
using BaseRelocationBlock = EFI_IMAGE_BASE_RELOCATION;
using DebugDirectoryEntry = EFI_IMAGE_DEBUG_DIRECTORY_ENTRY;

// Offsets from the PE signature.
constexpr uint32_t kFileHeaderOffset = EFI_IMAGE_FILE_HEADER_OFFSET;
constexpr uint32_t kOptionalHeaderOffset = EFI_IMAGE_OPTIONAL_HEADER_OFFSET;

}  // namespace emu::pe
