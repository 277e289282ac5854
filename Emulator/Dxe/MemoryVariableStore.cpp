// The in-memory variable store of the emulated platform.
#include "Emulator/Dxe/MemoryVariableStore.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

namespace emu {

// Turns the index from IndexOf into an iterator that can be written through or erased. An erase or
// a push_back can invalidate it, so look up again after either.
std::vector<StoredVariable>::iterator MemoryVariableStore::Lookup(std::u16string_view Name, const EFI_GUID &Guid) {
  return variables_.begin() + static_cast<std::ptrdiff_t>(IndexOf(Name, Guid));
}

// Linear scan in creation order. Both halves of the key must match: the name exactly, case
// included, and the GUID, so the same name under two GUIDs is two variables.
size_t MemoryVariableStore::IndexOf(std::u16string_view Name, const EFI_GUID &Guid) const {
  auto it = std::find_if(variables_.begin(), variables_.end(),
                         [&](const StoredVariable &V) { return V.name == Name && CompareGuid(V.guid, Guid); });
  return static_cast<size_t>(it - variables_.begin());
}

// NameLength counts CHAR16 units without the terminator, DataSize counts bytes. A 4-character name
// with 10 bytes of data costs (4 + 1) * 2 + 10 = 20.
UINT64 MemoryVariableStore::Footprint(size_t NameLength, size_t DataSize) {
  return (NameLength + 1) * sizeof(CHAR16) + DataSize;
}

// Summed afresh on each call, so there is no running total to keep in step when variables are
// added, replaced or erased.
UINT64 MemoryVariableStore::Used() const {
  UINT64 total = 0;
  for (const StoredVariable &v : variables_) {
    total += Footprint(v.name.size(), v.data.size());
  }
  return total;
}

EFI_STATUS MemoryVariableStore::GetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                            UINTN *DataSize, VOID *Data) {
  if (not_available_yet_) {
    return EFI_NOT_AVAILABLE_YET;
  }
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto it = Lookup(VariableName, *VendorGuid);
  if (it == variables_.end()) {
    return EFI_NOT_FOUND;
  }
  // Newer callers size their buffer from a first call, and want the
  // attributes with the size: give them on both outcomes.
  if (*DataSize < it->data.size()) {
    *DataSize = it->data.size();
    if (Attributes != nullptr) {
      *Attributes = it->attributes;
    }
    return EFI_BUFFER_TOO_SMALL;
  }
  // Tested only after the size, so that a sizing call may pass null Data: with 12 bytes stored and
  // *DataSize 0, the caller has already left with EFI_BUFFER_TOO_SMALL and *DataSize 12.
  if (Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Set can store an empty value. An empty vector's data() may be null, which memcpy does not
  // accept even for zero bytes.
  if (!it->data.empty()) {
    std::memcpy(Data, it->data.data(), it->data.size());
  }
  *DataSize = it->data.size();
  if (Attributes != nullptr) {
    *Attributes = it->attributes;
  }
  return EFI_SUCCESS;
}

EFI_STATUS MemoryVariableStore::GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName,
                                                    EFI_GUID *VendorGuid) {
  if (not_available_yet_) {
    return EFI_NOT_AVAILABLE_YET;
  }
  if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The previous name must end within the buffer the caller says it has.
  const size_t capacity = *VariableNameSize / sizeof(CHAR16);
  // The search is bounded by whole characters: a size of 7 bytes gives a capacity of 3, and a size
  // of 0 or 1 gives 0, which ends in the error below because no terminator can fit.
  const CHAR16 *end = std::find(VariableName, VariableName + capacity, u'\0');
  if (end == VariableName + capacity) {
    return EFI_INVALID_PARAMETER;
  }
  const std::u16string_view previous(VariableName, static_cast<size_t>(end - VariableName));

  size_t next = 0;
  // An empty name starts the enumeration at index 0, and *VendorGuid is not read in that case.
  if (!previous.empty()) {
    auto it = Lookup(previous, *VendorGuid);
    // A variable deleted since the previous call can no longer serve as the starting point, so a
    // caller that deletes while enumerating has to begin again from an empty name.
    if (it == variables_.end()) {
      return EFI_INVALID_PARAMETER;
    }
    next = static_cast<size_t>(it - variables_.begin()) + 1;
  }
  if (next >= variables_.size()) {
    return EFI_NOT_FOUND;
  }
  const StoredVariable &v = variables_[next];
  const UINTN needed = (v.name.size() + 1) * sizeof(CHAR16);
  // Only the size is written here. The previous name and GUID stay intact, so the caller can copy
  // them to a larger buffer and repeat the call.
  if (*VariableNameSize < needed) {
    *VariableNameSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // The count includes the terminator that c_str() guarantees. This overwrites the characters that
  // previous views, so previous must not be used from here on.
  std::memcpy(VariableName, v.name.c_str(), needed);
  *VendorGuid = v.guid;
  *VariableNameSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryVariableStore::SetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                            UINTN DataSize, VOID *Data) {
  if (not_available_yet_) {
    return EFI_NOT_AVAILABLE_YET;
  }
  // The null test on the name has to come before the read of its first character.
  if (VariableName == nullptr || VendorGuid == nullptr || VariableName[0] == u'\0' ||
      (DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  const std::u16string_view name(VariableName);
  auto it = Lookup(name, *VendorGuid);
  // Deletion is settled before the attribute comparison below, so a variable can be deleted with
  // DataSize 0 whatever attributes the caller passes.
  if (DataSize == 0 || Attributes == 0) {
    if (it == variables_.end()) {
      return EFI_NOT_FOUND;
    }
    variables_.erase(it);
    return EFI_SUCCESS;
  }
  // A variable keeps the attributes it was created with; changing them
  // means deleting it first.
  if (it != variables_.end() && it->attributes != Attributes) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 new_footprint = Footprint(name.size(), DataSize);
  // The limit covers name and data together and is inclusive: a footprint of exactly 32768 bytes
  // is accepted.
  if (new_footprint > kMaximumVariableSize) {
    return EFI_INVALID_PARAMETER;
  }
  // A rewrite gives back the old copy's bytes before the new ones are counted. With 65000 used,
  // replacing 1000 by 1500 gives 65500, which fits in 65536; without the credit it would be 66500
  // and fail.
  const UINT64 freed = it == variables_.end() ? 0 : Footprint(it->name.size(), it->data.size());
  if (Used() - freed + new_footprint > kStorageSize) {
    return EFI_OUT_OF_RESOURCES;
  }
  const auto *bytes = static_cast<const uint8_t *>(Data);
  std::vector<uint8_t> copy(bytes, bytes + DataSize);
  if (it != variables_.end()) {
    // Replacing the data in place keeps the variable's position in the enumeration. The attributes
    // are already equal at this point.
    it->data = std::move(copy);
  } else {
    variables_.push_back(StoredVariable{std::u16string(name), *VendorGuid, Attributes, std::move(copy)});
  }
  return EFI_SUCCESS;
}

// Attribute bits other than boot-service access do not change the answer. Set can push Used() past
// kStorageSize, so the subtraction is clamped and the remaining space is then 0 instead of a
// wrapped huge number.
EFI_STATUS MemoryVariableStore::QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                                  UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize) {
  if (not_available_yet_) {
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

// Neither size limit applies here, and empty data or zero attributes are stored as given, where
// SetVariable would delete. A replaced variable keeps its place in the enumeration order.
void MemoryVariableStore::Set(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
                              std::vector<uint8_t> Data) {
  auto it = Lookup(Name, Guid);
  if (it != variables_.end()) {
    it->attributes = Attributes;
    it->data = std::move(Data);
  } else {
    variables_.push_back(StoredVariable{Name, Guid, Attributes, std::move(Data)});
  }
}

// The pointer refers to the vector's own element, which a reallocation or an erase can move or
// destroy.
const StoredVariable *MemoryVariableStore::Find(const std::u16string &Name, const EFI_GUID &Guid) const {
  const size_t index = IndexOf(Name, Guid);
  return index == variables_.size() ? nullptr : &variables_[index];
}

bool MemoryVariableStore::Remove(const std::u16string &Name, const EFI_GUID &Guid) {
  auto it = Lookup(Name, Guid);
  if (it == variables_.end()) {
    return false;
  }
  variables_.erase(it);
  return true;
}

}  // namespace emu
