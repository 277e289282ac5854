// A minimal boot-service driver linked exactly like LegacyInterrupt.efi, so
// the loader tests see real linker output: sections, base relocations and a
// CodeView record. Its entry adds the image handle to a global reached
// through an absolute pointer (which only works once relocated) and returns
// that pointer.
#include "Uefi/UefiSystemTable.h"

static UINT64 mCounter = 0x5A5A0000;
static UINT64 *volatile mCounterPointer = &mCounter;

extern "C" EFI_STATUS EFIAPI DriverImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  *mCounterPointer += reinterpret_cast<UINTN>(ImageHandle);
  return reinterpret_cast<EFI_STATUS>(mCounterPointer);
}
