// The dead loop entered after an assertion when the build asks for it.
//
// Before it stops, it says where it was called from: the image that holds
// the caller (found by searching memory downwards for the "MZ" that starts
// every PE/COFF image), the image's file name (from its debug database
// path) and the offset in it, so that a debugger can be pointed at it.
#include "Guid/Guids.h"
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DebugSupportLib/DeadLoopInternal.h"
#include "Library/PeCoffGetEntryPointLib.h"
#include "ModuleIdentity.h"

namespace {
constexpr UINT16 kDosSignature = 0x5A4D;  // "MZ"
constexpr UINTN kNameReserve = 10;        // room kept behind the name for ".efi" and more
}  // namespace

EFI_STATUS GetModuleName(UINTN ImageBase, CHAR8 *Buffer, UINTN BufferSize) {
  if (ImageBase == 0 || Buffer == nullptr || BufferSize == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const CHAR8 *Path = GetImagePdbPath((const VOID *)ImageBase);
  if (Path == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINTN Limit = BufferSize > kNameReserve ? BufferSize - kNameReserve : 0;

  // The last element of the path, "...\LegacyInterrupt.pdb" or ".../x.pdb".
  UINTN Start = 0;
  for (UINTN Position = 0; Position < Limit; Position++) {
    CHAR8 C = ReadPhysical<CHAR8>((UINTN)Path + Position);
    if (C == 0) {
      break;
    }
    if (C == '\\' || C == '/') {
      Start = Position + 1;
    }
  }

  // Its name up to the first dot, then "efi": the image's own file name.
  for (UINTN Position = 0; Position < Limit; Position++) {
    CHAR8 C = ReadPhysical<CHAR8>((UINTN)Path + Start + Position);
    if (C == 0) {
      C = '.';  // a name without extension still gets one
    }
    Buffer[Position] = C;
    if (C == '.') {
      Buffer[Position + 1] = 'e';
      Buffer[Position + 2] = 'f';
      Buffer[Position + 3] = 'i';
      Buffer[Position + 4] = 0;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

VOID ReportCallerModule(UINTN Address) {
  if (Address == 0) {
    return;
  }
  // Images start on page boundaries, but search every 16 bytes, and never
  // read address 0.
  UINTN Candidate = Address & ~(DEAD_LOOP_SEARCH_STEP - 1);
  bool Found = false;
  for (UINTN Searched = 0; Searched < DEAD_LOOP_SEARCH_LIMIT; Searched += DEAD_LOOP_SEARCH_STEP) {
    if (Candidate == 0) {
      break;
    }
    if (ReadPhysical<UINT16>(Candidate) == kDosSignature) {
      Found = true;
      break;
    }
    Candidate -= DEAD_LOOP_SEARCH_STEP;
  }
  if (!Found) {
    DEBUG(DEBUG_DEADLOOP, "Cannot find Module base address...\n");
    return;
  }

  CHAR8 Name[DEAD_LOOP_NAME_BUFFER_SIZE];
  ZeroMem(Name, sizeof(Name));
  if (!EFI_ERROR(GetModuleName(Candidate, Name, sizeof(Name)))) {
    DEBUG(DEBUG_DEADLOOP, "Module[%a], 0x%x:0x%x\n", Name, (UINT32)Candidate, (UINT32)(Address - Candidate));
  } else {
    DEBUG(DEBUG_DEADLOOP, "Module[%g], 0x%x:0x%x\n", &gModuleFileGuid, (UINT32)Candidate,
          (UINT32)(Address - Candidate));
  }
}

// Not inlined: the return address must be that of whoever called it.
__attribute__((noinline)) VOID CpuDeadLoop() {
  UINTN Caller = (UINTN)__builtin_return_address(0);
  DEBUG(DEBUG_DEADLOOP, "CpuDeadLoop, Caller address: 0x%x\n", (UINT32)Caller);
  ReportCallerModule(Caller);

  DeadLoopSpin();
}
