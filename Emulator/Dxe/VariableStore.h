// The interface a variable store plugs into the emulated runtime services.
//
// Until a store is attached (DxeServices::AttachVariableStore), GetVariable,
// GetNextVariableName, SetVariable and QueryVariableInfo answer
// EFI_UNSUPPORTED and are recorded as unsupported. A store sees the calls
// after the call log and fault injection, with the arguments unchecked.
#pragma once

#include "Uefi/UefiSystemTable.h"

namespace emu {

class VariableStore {
 public:
  virtual ~VariableStore() = default;
  virtual EFI_STATUS GetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                 UINTN *DataSize, VOID *Data) = 0;
  virtual EFI_STATUS GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) = 0;
  virtual EFI_STATUS SetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                 UINTN DataSize, VOID *Data) = 0;
  virtual EFI_STATUS QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                       UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize) = 0;
};

}  // namespace emu
