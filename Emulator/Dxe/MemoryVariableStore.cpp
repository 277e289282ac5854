// The in-memory variable store of the emulated platform.
#include "Emulator/Dxe/MemoryVariableStore.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

namespace emu {

std::vector<StoredVariable>::iterator MemoryVariableStore::Lookup(std::u16string_view Name, const EFI_GUID &Guid) {
  return Variables_.begin() + static_cast<std::ptrdiff_t>(IndexOf(Name, Guid));
}

size_t MemoryVariableStore::IndexOf(std::u16string_view Name, const EFI_GUID &Guid) const {
  auto It = std::find_if(Variables_.begin(), Variables_.end(), [&](const StoredVariable &V) {
    return V.Name == Name && CompareGuid(V.Guid, Guid);
  });
  return static_cast<size_t>(It - Variables_.begin());
}

UINT64 MemoryVariableStore::Footprint(size_t NameLength, size_t DataSize) {
  return (NameLength + 1) * sizeof(CHAR16) + DataSize;
}

UINT64 MemoryVariableStore::Used() const {
  UINT64 Total = 0;
  for (const StoredVariable &V : Variables_) {
    Total += Footprint(V.Name.size(), V.Data.size());
  }
  return Total;
}

EFI_STATUS MemoryVariableStore::GetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                            UINTN *DataSize, VOID *Data) {
  if (NotAvailableYet_) {
    return EFI_NOT_AVAILABLE_YET;
  }
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto It = Lookup(VariableName, *VendorGuid);
  if (It == Variables_.end()) {
    return EFI_NOT_FOUND;
  }
  // Newer callers size their buffer from a first call, and want the
  // attributes with the size: give them on both outcomes.
  if (*DataSize < It->Data.size()) {
    *DataSize = It->Data.size();
    if (Attributes != nullptr) {
      *Attributes = It->Attributes;
    }
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!It->Data.empty()) {
    std::memcpy(Data, It->Data.data(), It->Data.size());
  }
  *DataSize = It->Data.size();
  if (Attributes != nullptr) {
    *Attributes = It->Attributes;
  }
  return EFI_SUCCESS;
}

EFI_STATUS MemoryVariableStore::GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName,
                                                    EFI_GUID *VendorGuid) {
  if (NotAvailableYet_) {
    return EFI_NOT_AVAILABLE_YET;
  }
  if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The previous name must end within the buffer the caller says it has.
  const size_t Capacity = *VariableNameSize / sizeof(CHAR16);
  const CHAR16 *End = std::find(VariableName, VariableName + Capacity, u'\0');
  if (End == VariableName + Capacity) {
    return EFI_INVALID_PARAMETER;
  }
  const std::u16string_view Previous(VariableName, static_cast<size_t>(End - VariableName));

  size_t Next = 0;
  if (!Previous.empty()) {
    auto It = Lookup(Previous, *VendorGuid);
    if (It == Variables_.end()) {
      return EFI_INVALID_PARAMETER;
    }
    Next = static_cast<size_t>(It - Variables_.begin()) + 1;
  }
  if (Next >= Variables_.size()) {
    return EFI_NOT_FOUND;
  }
  const StoredVariable &V = Variables_[Next];
  const UINTN Needed = (V.Name.size() + 1) * sizeof(CHAR16);
  if (*VariableNameSize < Needed) {
    *VariableNameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(VariableName, V.Name.c_str(), Needed);
  *VendorGuid = V.Guid;
  *VariableNameSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryVariableStore::SetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                            UINTN DataSize, VOID *Data) {
  if (NotAvailableYet_) {
    return EFI_NOT_AVAILABLE_YET;
  }
  if (VariableName == nullptr || VendorGuid == nullptr || VariableName[0] == u'\0' ||
      (DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  const std::u16string_view Name(VariableName);
  auto It = Lookup(Name, *VendorGuid);
  if (DataSize == 0 || Attributes == 0) {
    if (It == Variables_.end()) {
      return EFI_NOT_FOUND;
    }
    Variables_.erase(It);
    return EFI_SUCCESS;
  }
  // A variable keeps the attributes it was created with; changing them
  // means deleting it first.
  if (It != Variables_.end() && It->Attributes != Attributes) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 NewFootprint = Footprint(Name.size(), DataSize);
  if (NewFootprint > kMaximumVariableSize) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 Freed = It == Variables_.end() ? 0 : Footprint(It->Name.size(), It->Data.size());
  if (Used() - Freed + NewFootprint > kStorageSize) {
    return EFI_OUT_OF_RESOURCES;
  }
  const auto *Bytes = static_cast<const uint8_t *>(Data);
  std::vector<uint8_t> Copy(Bytes, Bytes + DataSize);
  if (It != Variables_.end()) {
    It->Data = std::move(Copy);
  } else {
    Variables_.push_back(StoredVariable{std::u16string(Name), *VendorGuid, Attributes, std::move(Copy)});
  }
  return EFI_SUCCESS;
}

EFI_STATUS MemoryVariableStore::QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                                  UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize) {
  if (NotAvailableYet_) {
    return EFI_NOT_AVAILABLE_YET;
  }
  // Every variable is reachable at boot time: a query without that bit asks
  // about a kind of variable this store cannot hold.
  if (MaximumVariableStorageSize == nullptr || RemainingVariableStorageSize == nullptr ||
      MaximumVariableSize == nullptr || (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  *MaximumVariableStorageSize = kStorageSize;
  *RemainingVariableStorageSize = kStorageSize - std::min(Used(), kStorageSize);
  *MaximumVariableSize = kMaximumVariableSize;
  return EFI_SUCCESS;
}

void MemoryVariableStore::Set(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
                              std::vector<uint8_t> Data) {
  auto It = Lookup(Name, Guid);
  if (It != Variables_.end()) {
    It->Attributes = Attributes;
    It->Data = std::move(Data);
  } else {
    Variables_.push_back(StoredVariable{Name, Guid, Attributes, std::move(Data)});
  }
}

const StoredVariable *MemoryVariableStore::Find(const std::u16string &Name, const EFI_GUID &Guid) const {
  const size_t Index = IndexOf(Name, Guid);
  return Index == Variables_.size() ? nullptr : &Variables_[Index];
}

bool MemoryVariableStore::Remove(const std::u16string &Name, const EFI_GUID &Guid) {
  auto It = Lookup(Name, Guid);
  if (It == Variables_.end()) {
    return false;
  }
  Variables_.erase(It);
  return true;
}

}  // namespace emu
