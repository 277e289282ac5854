// Lookups in the system configuration table, and protocol notifications.
#include "Library/UefiLib.h"

#include "Library/DebugLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiLib/UefiLibSites.h"

EFI_STATUS EfiGetSystemConfigurationTable(const EFI_GUID *TableGuid, VOID **Table) {
  *Table = nullptr;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid(*TableGuid, gST->ConfigurationTable[Index].VendorGuid)) {
      *Table = gST->ConfigurationTable[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_EVENT CreateProtocolNotifyEvent(const EFI_GUID *ProtocolGuid, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    VOID *NotifyContext, VOID **Registration) {
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &Event);
  ASSERT_EFI_ERROR(Status, kUefiLibSiteCreateEvent);
  if (EFI_ERROR(Status)) {
    return nullptr;  // no event to register or signal
  }
  Status = gBS->RegisterProtocolNotify(ProtocolGuid, Event, Registration);
  ASSERT_EFI_ERROR(Status, kUefiLibSiteRegisterNotify);
  // Signalled even when the registration failed: the function still gets its
  // first run for an instance that is already installed. Signalling an event
  // just created cannot fail.
  (VOID) gBS->SignalEvent(Event);
  return Event;
}
