// A UEFI variable store held in host memory: what the platform attaches to
// the emulated runtime services (DxeServices::AttachVariableStore) so that
// GetVariable, GetNextVariableName, SetVariable and QueryVariableInfo behave
// as a board's variable driver does once it is running.
//
// Through the table it checks arguments the way callers rely on:
//   GetVariable          null name / GUID / DataSize, or null Data with a big
//                        enough *DataSize: EFI_INVALID_PARAMETER; unknown
//                        (name, GUID): EFI_NOT_FOUND; *DataSize too small:
//                        EFI_BUFFER_TOO_SMALL, *DataSize set to the size
//                        needed and no data copied. *Attributes (if given) is
//                        filled on success and on EFI_BUFFER_TOO_SMALL.
//   GetNextVariableName  enumeration in creation order, starting from an
//                        empty name; EFI_NOT_FOUND after the last one;
//                        EFI_BUFFER_TOO_SMALL with the size (bytes, with the
//                        terminator) needed; EFI_INVALID_PARAMETER for null
//                        arguments, a name with no terminator within
//                        *VariableNameSize, or a (name, GUID) that is not a
//                        variable.
//   SetVariable          create or replace; DataSize 0 or Attributes 0
//                        deletes (EFI_NOT_FOUND if there is none);
//                        EFI_INVALID_PARAMETER for a null name / GUID, an
//                        empty name, data missing for a non-zero size, or a
//                        rewrite with different attributes; EFI_OUT_OF_RESOURCES
//                        when the store is full.
//   QueryVariableInfo    fixed capacity (kStorageSize, kMaximumVariableSize),
//                        the remaining space from what is stored.
// In the not-ready mode (SetNotAvailableYet(true)) every table call answers
// EFI_NOT_AVAILABLE_YET: the variable service is published but its backing
// store has not been brought up yet, as early in DXE.
//
// The host-side helpers (Set, Find, Remove) are the platform and the tests
// setting the scene: they skip the checks and ignore the not-ready mode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Emulator/Dxe/VariableStore.h"

namespace emu {

struct StoredVariable {
  std::u16string name;
  EFI_GUID guid;
  UINT32 attributes;
  std::vector<uint8_t> data;
};

class MemoryVariableStore : public VariableStore {
 public:
  // Sizes of a small non-volatile region, as QueryVariableInfo reports them.
  static constexpr UINT64 kStorageSize = 64 * 1024;
  static constexpr UINT64 kMaximumVariableSize = 32 * 1024;

  EFI_STATUS GetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize,
                         VOID *Data) override;
  EFI_STATUS GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) override;
  EFI_STATUS SetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                         VOID *Data) override;
  EFI_STATUS QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                               UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize) override;

  // ---- Host-side helpers --------------------------------------------------------
  void SetNotAvailableYet(bool On) { not_available_yet_ = On; }
  bool NotAvailableYet() const { return not_available_yet_; }

  // Creates or replaces (attributes included).
  void Set(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes, std::vector<uint8_t> Data);
  // Null when there is no such variable; valid until the store changes.
  const StoredVariable *Find(const std::u16string &Name, const EFI_GUID &Guid) const;
  // False when there was none.
  bool Remove(const std::u16string &Name, const EFI_GUID &Guid);
  const std::vector<StoredVariable> &All() const { return variables_; }

 private:
  // variables_.size() / end() when there is no such variable.
  size_t IndexOf(std::u16string_view Name, const EFI_GUID &Guid) const;
  std::vector<StoredVariable>::iterator Lookup(std::u16string_view Name, const EFI_GUID &Guid);
  // Bytes a variable takes up in the store: its name (with terminator) and data.
  static UINT64 Footprint(size_t NameLength, size_t DataSize);
  UINT64 Used() const;

  std::vector<StoredVariable> variables_;  // creation order: the enumeration order
  bool not_available_yet_ = false;
};

}  // namespace emu
