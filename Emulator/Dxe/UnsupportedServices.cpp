// Boot services the emulated core does not provide.
//
// Each answers EFI_UNSUPPORTED (or an injected fault) and is recorded, so a
// test sees that the code under test reached for it. Replace an entry here by
// a real one in BootServices.cpp when a later part of the platform needs it.
#include "Emulator/Dxe/DxeServices.h"
#include "Emulator/Dxe/ServiceTables.h"

namespace emu {
namespace {

EFI_STATUS Unsupported(const char *Service, const EFI_GUID *Guid = nullptr) {
  return DxeServices::Current().Unsupported(Service, Guid);
}

EFI_STATUS EFIAPI GetMemoryMap(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *) {
  return Unsupported("GetMemoryMap");
}
EFI_STATUS EFIAPI SetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64) { return Unsupported("SetTimer"); }
EFI_STATUS EFIAPI WaitForEvent(UINTN, EFI_EVENT *, UINTN *) { return Unsupported("WaitForEvent"); }
// The slot between HandleProtocol and RegisterProtocolNotify is reserved; a
// call through it gets an answer instead of a jump to address zero.
EFI_STATUS EFIAPI Reserved() { return Unsupported("Reserved"); }
EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *) {
  return Unsupported("LocateDevicePath", Protocol);
}
EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, EFI_HANDLE *) {
  return Unsupported("LoadImage");
}
EFI_STATUS EFIAPI StartImage(EFI_HANDLE, UINTN *, CHAR16 **) { return Unsupported("StartImage"); }
EFI_STATUS EFIAPI Exit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) { return Unsupported("Exit"); }
EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE) { return Unsupported("UnloadImage"); }
EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE, UINTN) { return Unsupported("ExitBootServices"); }
EFI_STATUS EFIAPI SetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16 *) { return Unsupported("SetWatchdogTimer"); }
EFI_STATUS EFIAPI ConnectController(EFI_HANDLE, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN) {
  return Unsupported("ConnectController");
}
EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) {
  return Unsupported("DisconnectController");
}
EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE, const EFI_GUID *Protocol, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **,
                                          UINTN *) {
  return Unsupported("OpenProtocolInformation", Protocol);
}

template <typename Slot, typename Function>
void FillIfEmpty(Slot &S, Function F) {
  if (S == nullptr) {
    S = F;
  }
}

}  // namespace

void FillUnsupportedBootServices(EFI_BOOT_SERVICES &T) {
  FillIfEmpty(T.GetMemoryMap, GetMemoryMap);
  FillIfEmpty(T.SetTimer, SetTimer);
  FillIfEmpty(T.WaitForEvent, WaitForEvent);
  if (T.Reserved == nullptr) {
    using ReservedFunction = EFI_STATUS(EFIAPI *)();
    T.Reserved = reinterpret_cast<VOID *>(static_cast<ReservedFunction>(Reserved));
  }
  FillIfEmpty(T.LocateDevicePath, LocateDevicePath);
  FillIfEmpty(T.LoadImage, LoadImage);
  FillIfEmpty(T.StartImage, StartImage);
  FillIfEmpty(T.Exit, Exit);
  FillIfEmpty(T.UnloadImage, UnloadImage);
  FillIfEmpty(T.ExitBootServices, ExitBootServices);
  FillIfEmpty(T.SetWatchdogTimer, SetWatchdogTimer);
  FillIfEmpty(T.ConnectController, ConnectController);
  FillIfEmpty(T.DisconnectController, DisconnectController);
  FillIfEmpty(T.OpenProtocolInformation, OpenProtocolInformation);
}

}  // namespace emu
