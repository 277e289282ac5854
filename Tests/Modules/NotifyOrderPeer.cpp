// A peer driver of the life cycle that waits for the DXE SMM ready-to-lock
// protocol as other platform drivers do, three times: an event at
// TPL_CALLBACK, one at TPL_NOTIFY and another at TPL_CALLBACK, registered in
// that order. The one install of the protocol signals all three; the
// notifications run highest TPL first and, at one TPL, in the order they
// were signalled, so event 2 runs, then 1, then 3. Each one says so when it
// runs, and takes the new instance through its own registration:
//   notify-order: ready-to-lock: event 2 (TPL_NOTIFY) ran 1st, LocateProtocol: Success
// A firmware that runs them in another order, or signals them when they are
// registered, prints other lines. It installs nothing.
#include "Library/ConsoleTextLib.h"
#include "Protocol/SmmPhases.h"

namespace {

struct NOTIFY_ORDER_EVENT {
  UINTN Number;
  EFI_TPL Tpl;
  const CHAR8 *TplName;
  EFI_EVENT Event;
  VOID *Registration;
};

NOTIFY_ORDER_EVENT mEvents[] = {
    {1, TPL_CALLBACK, "TPL_CALLBACK", nullptr, nullptr},
    {2, TPL_NOTIFY, "TPL_NOTIFY", nullptr, nullptr},
    {3, TPL_CALLBACK, "TPL_CALLBACK", nullptr, nullptr},
};
constexpr UINTN mEventCount = sizeof(mEvents) / sizeof(mEvents[0]);

EFI_SYSTEM_TABLE *mSystemTable = nullptr;
UINTN mNotificationsRun = 0;

const CHAR8 *Ordinal(UINTN Position) {
  switch (Position) {
    case 1:
      return "st";
    case 2:
      return "nd";
    case 3:
      return "rd";
    default:
      return "th";
  }
}

VOID EFIAPI ReadyToLockNotify(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  NOTIFY_ORDER_EVENT *Waiter = static_cast<NOTIFY_ORDER_EVENT *>(Context);
  mNotificationsRun++;
  VOID *Interface = nullptr;
  const EFI_STATUS Status =
      mSystemTable->BootServices->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, Waiter->Registration, &Interface);
  CHAR8 Buffer[128];
  CONSOLE_TEXT Line;
  ConsoleTextInit(&Line, Buffer, sizeof(Buffer));
  ConsoleTextAppendFormat(
      &Line, "notify-order: ready-to-lock: event %u (%a) ran %u%a, LocateProtocol: ", (UINT32)Waiter->Number,
      Waiter->TplName, (UINT32)mNotificationsRun, Ordinal(mNotificationsRun));
  ConsoleTextAppendStatus(&Line, Status);
  ConsoleWriteLine(mSystemTable, &Line);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI NotifyOrderEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  mSystemTable = SystemTable;
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN Index = 0; Index < mEventCount && !EFI_ERROR(Status); Index++) {
    Status = BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, mEvents[Index].Tpl, ReadyToLockNotify, &mEvents[Index],
                                       &mEvents[Index].Event);
    if (!EFI_ERROR(Status)) {
      Status = BootServices->RegisterProtocolNotify(&gEfiDxeSmmReadyToLockProtocolGuid, mEvents[Index].Event,
                                                    &mEvents[Index].Registration);
    }
  }
  if (EFI_ERROR(Status)) {
    // The image is unloaded when it fails: none of its notifications may
    // stay registered. Closing an event that was created cannot fail.
    for (UINTN Index = 0; Index < mEventCount; Index++) {
      if (mEvents[Index].Event != nullptr) {
        (VOID) BootServices->CloseEvent(mEvents[Index].Event);
      }
    }
  }
  CHAR8 Buffer[128];
  CONSOLE_TEXT Line;
  ConsoleTextInit(&Line, Buffer, sizeof(Buffer));
  ConsoleTextAppend(&Line, "notify-order: ready-to-lock: 3 events registered for ");
  ConsoleTextAppendGuid(&Line, &gEfiDxeSmmReadyToLockProtocolGuid);
  ConsoleTextAppend(&Line, ": ");
  ConsoleTextAppendStatus(&Line, Status);
  ConsoleWriteLine(SystemTable, &Line);
  return Status;
}
