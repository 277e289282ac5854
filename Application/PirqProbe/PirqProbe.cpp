// PirqProbe: a UEFI shell application that shows what the LegacyInterrupt
// driver left behind in a booted system - the legacy interrupt protocol and
// the PCH's PIRQ routing behind it, the driver's debug mask, and the TSC
// frequency table - one fact per line on the console.
//
// It uses only what every UEFI implementation offers (the system table's
// ConOut, LocateProtocol, LocateHandleBuffer, HandleProtocol, FreePool and
// the configuration table list), so it runs the same in a firmware shell,
// under a minimal UEFI of a boot loader and in the emulator. It is its own
// module: no library constructors, nothing of the driver's start-up.
#include "Application/PirqProbe/LifeCycle.h"
#include "Guid/Guids.h"
#include "Library/ConsoleTextLib.h"
#include "Library/PrintLib.h"
#include "Protocol/DebugMask.h"
#include "Protocol/LegacyInterrupt.h"
#include "Protocol/LoadedImage.h"
#include "Uefi/UefiSystemTable.h"

namespace {

// Every line starts with the module's name, so a log that mixes it with
// other output can be searched for it.
constexpr CHAR8 kLinePrefix[] = "PirqProbe: ";
constexpr UINTN kMaxLine = 192;

// Routing byte of a PIRQ line: bit 7 set means the line is not routed;
// otherwise bits 3:0 name the ISA IRQ it is routed to.
constexpr UINT8 PIRQ_ROUTE_DISABLED = 0x80;
constexpr UINT8 PIRQ_ROUTE_IRQ_MASK = 0x0F;

EFI_HANDLE mImageHandle = nullptr;
EFI_SYSTEM_TABLE *mSystemTable = nullptr;
EFI_BOOT_SERVICES *mBootServices = nullptr;

// The status's console name, or its number in hex written into Buffer.
const CHAR8 *StatusName(EFI_STATUS Status, CHAR8 *Buffer, UINTN BufferSize) {
  const CHAR8 *Name = EfiStatusConsoleName(Status);
  if (Name != nullptr) {
    return Name;
  }
  (VOID) AsciiSPrint(Buffer, BufferSize, "%lX", Status);
  return Buffer;
}

// One line on ConOut: the prefix, the formatted text, the line end.
VOID PrintLine(const CHAR8 *Format, ...) {
  CHAR8 Buffer[kMaxLine];
  CONSOLE_TEXT Line;
  ConsoleTextInit(&Line, Buffer, sizeof(Buffer));
  ConsoleTextAppend(&Line, kLinePrefix);
  va_list Marker;
  va_start(Marker, Format);
  ConsoleTextAppendVFormat(&Line, Format, Marker);
  va_end(Marker);
  ConsoleWriteLine(mSystemTable, &Line);
}

// The loaded image protocol on this handle, which the core puts on the
// handles it creates for images; null on a handle made for a protocol.
const EFI_LOADED_IMAGE_PROTOCOL *LoadedImageOf(EFI_HANDLE Handle) {
  VOID *LoadedImage = nullptr;
  EFI_STATUS Status = mBootServices->HandleProtocol(Handle, &gEfiLoadedImageProtocolGuid, &LoadedImage);
  return EFI_ERROR(Status) ? nullptr : (const EFI_LOADED_IMAGE_PROTOCOL *)LoadedImage;
}

// "handle 0x..., " and what it is: a protocol's own handle, or an image's
// with where the image sits and its size, which tells one image from
// another (this application's own handle is an image handle too).
VOID PrintHandle(const CHAR8 *Name, EFI_HANDLE Handle) {
  const EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = LoadedImageOf(Handle);
  if (LoadedImage == nullptr) {
    PrintLine("%a: handle 0x%016lX, not an image handle", Name, (UINT64)Handle);
    return;
  }
  PrintLine("%a: handle 0x%016lX, %a: image at 0x%016lX, %lu bytes", Name, (UINT64)Handle,
            Handle == mImageHandle ? "this application's image handle" : "an image handle",
            (UINT64)LoadedImage->ImageBase, LoadedImage->ImageSize);
}

// Prints every handle that carries the protocol, and returns the interface
// on the first of them; null when none does (the reason printed).
VOID *FindProtocol(const EFI_GUID *Protocol, const CHAR8 *Name) {
  CHAR8 Number[24];
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = mBootServices->LocateHandleBuffer(ByProtocol, Protocol, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status) || Handles == nullptr || Count == 0) {
    PrintLine("%a: %a", Name, EFI_ERROR(Status) ? StatusName(Status, Number, sizeof(Number)) : "Not Found");
    return nullptr;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    PrintHandle(Name, Handles[Index]);
  }
  VOID *Interface = nullptr;
  Status = mBootServices->HandleProtocol(Handles[0], Protocol, &Interface);
  (VOID) mBootServices->FreePool(
      Handles);  // the list was the core's to give; a refusal to take it back changes nothing here
  if (EFI_ERROR(Status) || Interface == nullptr) {
    PrintLine("%a: HandleProtocol: %a", Name, StatusName(Status, Number, sizeof(Number)));
    return nullptr;
  }
  return Interface;
}

// A..H, as board schematics name the lines.
UINT32 PirqLetter(UINTN Pirq) { return Pirq < 26 ? (UINT32)('A' + Pirq) : (UINT32)'?'; }

VOID ProbeRouter(EFI_LEGACY_INTERRUPT_PROTOCOL *Router) {
  CHAR8 Number[24];
  UINT8 Bus = 0;
  UINT8 Device = 0;
  UINT8 Function = 0;
  EFI_STATUS Status = Router->GetLocation(Router, &Bus, &Device, &Function);
  PrintLine("GetLocation: %a, router at bus %u device %u function %u", StatusName(Status, Number, sizeof(Number)), Bus,
            Device, Function);

  UINT8 Count = 0;
  Status = Router->GetNumberPirqs(Router, &Count);
  PrintLine("GetNumberPirqs: %a, %u PIRQs", StatusName(Status, Number, sizeof(Number)), Count);
  if (EFI_ERROR(Status)) {
    return;  // no count to walk the table by
  }

  for (UINTN Pirq = 0; Pirq < Count; Pirq++) {
    UINT8 Route = 0;
    Status = Router->ReadPirq(Router, (UINT8)Pirq, &Route);
    if (EFI_ERROR(Status)) {
      PrintLine("ReadPirq(%u) PIRQ%c: %a", (UINT32)Pirq, PirqLetter(Pirq), StatusName(Status, Number, sizeof(Number)));
    } else if ((Route & PIRQ_ROUTE_DISABLED) != 0) {
      PrintLine("ReadPirq(%u) PIRQ%c: Success, 0x%02X, disabled", (UINT32)Pirq, PirqLetter(Pirq), Route);
    } else if ((Route & PIRQ_ROUTE_IRQ_MASK) == 0) {
      PrintLine("ReadPirq(%u) PIRQ%c: Success, 0x%02X, no IRQ", (UINT32)Pirq, PirqLetter(Pirq), Route);
    } else {
      PrintLine("ReadPirq(%u) PIRQ%c: Success, 0x%02X, IRQ %u", (UINT32)Pirq, PirqLetter(Pirq), Route,
                Route & PIRQ_ROUTE_IRQ_MASK);
    }
  }
  // One past the last line: the router must refuse it and leave the byte alone.
  UINT8 Beyond = 0xEE;
  Status = Router->ReadPirq(Router, Count, &Beyond);
  if (EFI_ERROR(Status)) {
    PrintLine("ReadPirq(%u): %a", Count, StatusName(Status, Number, sizeof(Number)));
  } else {
    PrintLine("ReadPirq(%u): %a, 0x%02X, past the last PIRQ", Count, StatusName(Status, Number, sizeof(Number)),
              Beyond);
  }
}

VOID ProbeDebugMask() {
  CHAR8 Number[24];
  auto *Mask = (DEBUG_MASK_PROTOCOL *)FindProtocol(&gDebugMaskProtocolGuid, "debug mask protocol");
  if (Mask == nullptr) {
    return;
  }
  UINTN Current = 0;
  EFI_STATUS Status = Mask->GetDebugMask(Mask, &Current);
  if (EFI_ERROR(Status)) {
    PrintLine("GetDebugMask: %a", StatusName(Status, Number, sizeof(Number)));
  } else {
    PrintLine("GetDebugMask: Success, 0x%08lX", (UINT64)Current);
  }
}

VOID ProbeTscFrequency() {
  const EFI_CONFIGURATION_TABLE *Tables = mSystemTable->ConfigurationTable;
  for (UINTN Index = 0; Tables != nullptr && Index < mSystemTable->NumberOfTableEntries; Index++) {
    if (!CompareGuid(Tables[Index].VendorGuid, gTscFrequencyGuid)) {
      continue;
    }
    const UINT64 *Frequency = (const UINT64 *)Tables[Index].VendorTable;
    if (Frequency == nullptr) {
      PrintLine("TSC frequency table: present, no record");
    } else {
      PrintLine("TSC frequency table: %lu Hz", *Frequency);
    }
    return;
  }
  PrintLine("TSC frequency table: none");
}

}  // namespace

extern "C" EFI_STATUS EFIAPI PirqProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mImageHandle = ImageHandle;
  mSystemTable = SystemTable;
  mBootServices = SystemTable->BootServices;

  // First, this application's own image, to tell it from the driver's.
  const EFI_LOADED_IMAGE_PROTOCOL *Own = LoadedImageOf(ImageHandle);
  if (Own == nullptr) {
    PrintLine("this application: handle 0x%016lX, no loaded image protocol", (UINT64)ImageHandle);
  } else {
    PrintLine("this application: handle 0x%016lX, image at 0x%016lX, %lu bytes", (UINT64)ImageHandle,
              (UINT64)Own->ImageBase, Own->ImageSize);
  }

  auto *Router =
      (EFI_LEGACY_INTERRUPT_PROTOCOL *)FindProtocol(&gEfiLegacyInterruptProtocolGuid, "legacy interrupt protocol");
  if (Router != nullptr) {
    ProbeRouter(Router);
  }
  ProbeDebugMask();
  ProbeTscFrequency();
  // On a board whose shim stands in for SMM, the rest of the driver's life.
  if (Router != nullptr && LifeCycleBoard(mBootServices)) {
    ProbeLifeCycle(SystemTable, Router);
  }

  EFI_STATUS Result = Router != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
  PrintLine("exit: %a", Result == EFI_SUCCESS ? "Success" : "Not Found");
  return Result;
}
