// Helpers over the UEFI system table.
#pragma once

#include "Uefi/UefiSystemTable.h"

// Walks the system configuration table for TableGuid.
// EFI_NOT_FOUND (and *Table null) when there is no such entry.
EFI_STATUS EfiGetSystemConfigurationTable(const EFI_GUID *TableGuid, VOID **Table);

// An EVT_NOTIFY_SIGNAL event at NotifyTpl for NotifyFunction and
// NotifyContext, registered for installations of ProtocolGuid (Registration
// receives the key), and signalled once at once so that the function runs
// right away for an instance that may already be there. A failed create or
// register is reported (Library/UefiLib/UefiLib, lines 62 and 68); the event
// is null when it could not be created.
EFI_EVENT CreateProtocolNotifyEvent(const EFI_GUID *ProtocolGuid, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    VOID *NotifyContext, VOID **Registration);
