// DxeSmmReadyToLock: the boot's DXE SMM ready-to-lock point, on a firmware
// that has none (U-Boot's UEFI). It installs the protocol on a handle of its
// own, which runs every notification registered for it - the boot script
// library's closes the table and saves it into the lock boxes - and prints
// the step as the platform runner prints its phase steps:
//   phase: ready-to-lock: protocol 60FF8964-E906-41D0-AFED-F241E974E08E installed: Success
// The protocol carries no data; its interface is a byte of pool, which
// outlives this application as the installed protocol must.
#include "Library/ConsoleTextLib.h"
#include "Protocol/SmmPhases.h"

extern "C" EFI_STATUS EFIAPI DxeSmmReadyToLockEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  VOID *Interface = nullptr;
  EFI_STATUS Status = BootServices->AllocatePool(EfiBootServicesData, 1, &Interface);
  if (!EFI_ERROR(Status)) {
    // Installed at TPL_NOTIFY: every notification the install signals waits
    // for the restore, and then they run by their TPL, highest first, and in
    // the order signalled within one - as under a core that signals them all
    // while it holds its protocol database at TPL_NOTIFY. From TPL_APPLICATION
    // a core may run each one as it signals it, and the order then says
    // nothing about either rule.
    const EFI_TPL OldTpl = BootServices->RaiseTPL(TPL_NOTIFY);
    EFI_HANDLE Handle = nullptr;
    Status = BootServices->InstallMultipleProtocolInterfaces(&Handle, &gEfiDxeSmmReadyToLockProtocolGuid, Interface,
                                                             (VOID *)nullptr);
    BootServices->RestoreTPL(OldTpl);
  }
  CHAR8 Buffer[128];
  CONSOLE_TEXT Line;
  ConsoleTextInit(&Line, Buffer, sizeof(Buffer));
  ConsoleTextAppend(&Line, "phase: ready-to-lock: protocol ");
  ConsoleTextAppendGuid(&Line, &gEfiDxeSmmReadyToLockProtocolGuid);
  ConsoleTextAppend(&Line, " installed: ");
  ConsoleTextAppendStatus(&Line, Status);
  ConsoleWriteLine(SystemTable, &Line);
  return Status;
}
