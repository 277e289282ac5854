// The HOB list builder of the emulated platform.
#include "Emulator/Dxe/HobBuilder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "Emulator/Dxe/DxeServices.h"
#include "Guid/Guids.h"

namespace emu {
namespace {

constexpr size_t kHobAlignment = 8;
constexpr size_t kMaxHobLength = 0xFFFF;

size_t AlignUp(size_t N) { return (N + kHobAlignment - 1) & ~(kHobAlignment - 1); }

}  // namespace

HobBuilder &HobBuilder::SetBootMode(UINT32 BootMode) {
  BootMode_ = BootMode;
  return *this;
}

HobBuilder &HobBuilder::AddRawHob(UINT16 HobType, UINT16 HobLength, const void *Body, size_t BodySize) {
  if (HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
    throw std::invalid_argument("a HOB is at least its 8-byte header");
  }
  Hob H{HobType, HobLength, std::vector<uint8_t>(HobLength - sizeof(EFI_HOB_GENERIC_HEADER), 0)};
  if (Body != nullptr) {
    std::memcpy(H.Body.data(), Body, std::min(BodySize, H.Body.size()));
  }
  Hobs_.push_back(std::move(H));
  Bytes_.clear();
  ListSize_ = 0;
  return *this;
}

HobBuilder &HobBuilder::AddGuidHobWithLength(const EFI_GUID &Name, UINT16 HobLength, const void *Data, size_t Size) {
  // Body of a GUID HOB: the name, then the data.
  std::vector<uint8_t> Body(sizeof(EFI_GUID) + Size);
  std::memcpy(Body.data(), &Name, sizeof(EFI_GUID));
  if (Size != 0) {
    std::memcpy(Body.data() + sizeof(EFI_GUID), Data, Size);
  }
  return AddRawHob(EFI_HOB_TYPE_GUID_EXTENSION, HobLength, Body.data(), Body.size());
}

HobBuilder &HobBuilder::AddGuidHob(const EFI_GUID &Name, const void *Data, size_t Size) {
  const size_t Length = AlignUp(sizeof(EFI_HOB_GUID_TYPE) + Size);
  if (Length > kMaxHobLength) {
    throw std::length_error("GUID HOB data does not fit a 16-bit HobLength");
  }
  return AddGuidHobWithLength(Name, static_cast<UINT16>(Length), Data, Size);
}

const VOID *HobBuilder::Build() {
  size_t Total = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  for (const Hob &H : Hobs_) {
    Total += H.Length;
  }
  const size_t EndOffset = Total;
  Total += sizeof(EFI_HOB_GENERIC_HEADER);
  ListSize_ = Total;
  Bytes_.assign(AlignUp(Total) / sizeof(UINT64), 0);
  uint8_t *Base = reinterpret_cast<uint8_t *>(Bytes_.data());
  const UINT64 Start = reinterpret_cast<uintptr_t>(Base);

  EFI_HOB_HANDOFF_INFO_TABLE Phit{};
  Phit.Header.HobType = EFI_HOB_TYPE_HANDOFF;
  Phit.Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  Phit.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Phit.BootMode = BootMode_;
  // The list is all the memory this hand-off describes: none of it is free.
  Phit.EfiMemoryBottom = Start;
  Phit.EfiMemoryTop = Start + Total;
  Phit.EfiFreeMemoryBottom = Start + Total;
  Phit.EfiFreeMemoryTop = Start + Total;
  Phit.EfiEndOfHobList = Start + EndOffset;
  std::memcpy(Base, &Phit, sizeof(Phit));

  size_t Offset = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  for (const Hob &H : Hobs_) {
    const EFI_HOB_GENERIC_HEADER Header{H.Type, H.Length, 0};
    std::memcpy(Base + Offset, &Header, sizeof(Header));
    std::memcpy(Base + Offset + sizeof(Header), H.Body.data(), H.Body.size());
    Offset += H.Length;
  }
  const EFI_HOB_GENERIC_HEADER End{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  std::memcpy(Base + Offset, &End, sizeof(End));
  return Base;
}

EFI_STATUS HobBuilder::Publish(DxeServices &Dxe) {
  return Dxe.InstallConfigurationTable(gEfiHobListGuid, const_cast<VOID *>(Build()));
}

EFI_STATUS HobBuilder::Unpublish(DxeServices &Dxe) { return Dxe.InstallConfigurationTable(gEfiHobListGuid, nullptr); }

}  // namespace emu
