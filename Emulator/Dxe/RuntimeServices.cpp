// The EFIAPI entry points of the emulated runtime services.
//
// Time, wake-up, virtual mapping, capsules and reset are not emulated (they
// answer EFI_UNSUPPORTED and are recorded). The variable services forward to
// the VariableStore attached to DxeServices, and are unsupported without one.
#include "Emulator/Dxe/DxeServices.h"
#include "Emulator/Dxe/ServiceTables.h"

namespace emu {
namespace {

// Looked up on each call, since the UEFI signatures carry no context through which an entry point
// could keep its own reference.
DxeServices &Dxe() { return DxeServices::Current(); }

// Common body of the services that are not emulated. No caller below has a GUID to pass, so Guid
// stays null for them.
EFI_STATUS Unsupported(const char *Service, const EFI_GUID *Guid = nullptr) { return Dxe().Unsupported(Service, Guid); }

// The parameters of these stubs are unnamed because they are never touched: output buffers keep
// what the caller had in them, so only the status may be relied on.
EFI_STATUS EFIAPI GetTime(EFI_TIME *, EFI_TIME_CAPABILITIES *) { return Unsupported("GetTime"); }
EFI_STATUS EFIAPI SetTime(EFI_TIME *) { return Unsupported("SetTime"); }
EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) { return Unsupported("GetWakeupTime"); }
EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME *) { return Unsupported("SetWakeupTime"); }
EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) {
  return Unsupported("SetVirtualAddressMap");
}
// The pointer is left as it was, neither converted nor cleared.
EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID **) { return Unsupported("ConvertPointer"); }
EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32 *) { return Unsupported("GetNextHighMonotonicCount"); }
VOID EFIAPI ResetSystem(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID *) {
  // No status to give back: the call is recorded and returns to the caller.
  (void)Unsupported("ResetSystem");
}
EFI_STATUS EFIAPI UpdateCapsule(VOID **, UINTN, EFI_PHYSICAL_ADDRESS) { return Unsupported("UpdateCapsule"); }
EFI_STATUS EFIAPI QueryCapsuleCapabilities(VOID **, UINTN, UINT64 *, EFI_RESET_TYPE *) {
  return Unsupported("QueryCapsuleCapabilities");
}

// ---- Variables --------------------------------------------------------------

EFI_STATUS EFIAPI GetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                              UINTN *DataSize, VOID *Data) {
  // Enter comes first in each variable service, so a status it returns wins over a missing store,
  // and the store is not called at all.
  if (auto fault = Dxe().Enter("GetVariable", VendorGuid)) {
    return *fault;
  }
  // Tested on every call and not when the table is filled, so a store attached later is picked up
  // by a table already in use.
  if (Dxe().Variables() == nullptr) {
    Dxe().Log().RecordUnsupported("GetVariable");
    return EFI_UNSUPPORTED;
  }
  // Arguments go through unchecked, null pointers included. Validating them is the store's task,
  // and its status is returned unchanged.
  return Dxe().Variables()->GetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) {
  // No GUID is given to Enter: VendorGuid is in and out here, and at the start of an enumeration
  // it need not hold a meaningful value.
  if (auto fault = Dxe().Enter("GetNextVariableName")) {
    return *fault;
  }
  if (Dxe().Variables() == nullptr) {
    Dxe().Log().RecordUnsupported("GetNextVariableName");
    return EFI_UNSUPPORTED;
  }
  return Dxe().Variables()->GetNextVariableName(VariableNameSize, VariableName, VendorGuid);
}

EFI_STATUS EFIAPI SetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                              VOID *Data) {
  if (auto fault = Dxe().Enter("SetVariable", VendorGuid)) {
    return *fault;
  }
  if (Dxe().Variables() == nullptr) {
    Dxe().Log().RecordUnsupported("SetVariable");
    return EFI_UNSUPPORTED;
  }
  // Deletion takes this path too: a DataSize of 0 is not treated specially here but left to the
  // store to interpret.
  return Dxe().Variables()->SetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                    UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize) {
  // The query concerns the store as a whole and not one variable, so there is no GUID to report.
  if (auto fault = Dxe().Enter("QueryVariableInfo")) {
    return *fault;
  }
  if (Dxe().Variables() == nullptr) {
    Dxe().Log().RecordUnsupported("QueryVariableInfo");
    return EFI_UNSUPPORTED;
  }
  return Dxe().Variables()->QueryVariableInfo(Attributes, MaximumVariableStorageSize, RemainingVariableStorageSize,
                                              MaximumVariableSize);
}

}  // namespace

// Sets only the function pointers; other members of T, such as its table header, stay as the
// caller left them. Assignment by name makes the order here irrelevant, and a function whose
// signature does not match its member fails to compile. A service added above has no effect until
// it is assigned here as well.
void FillRuntimeServices(EFI_RUNTIME_SERVICES &T) {
  T.GetTime = GetTime;
  T.SetTime = SetTime;
  T.GetWakeupTime = GetWakeupTime;
  T.SetWakeupTime = SetWakeupTime;
  T.SetVirtualAddressMap = SetVirtualAddressMap;
  T.ConvertPointer = ConvertPointer;
  T.GetVariable = GetVariable;
  T.GetNextVariableName = GetNextVariableName;
  T.SetVariable = SetVariable;
  T.GetNextHighMonotonicCount = GetNextHighMonotonicCount;
  T.ResetSystem = ResetSystem;
  T.UpdateCapsule = UpdateCapsule;
  T.QueryCapsuleCapabilities = QueryCapsuleCapabilities;
  T.QueryVariableInfo = QueryVariableInfo;
}

}  // namespace emu
