// The HOB list builder of the emulated platform.
#include "Emulator/Dxe/HobBuilder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "Emulator/Dxe/DxeServices.h"
#include "Guid/Guids.h"

namespace emu {
namespace {

// Collects HOBs as header values plus body bytes, then lays them out in one zero-filled block. The
// Add calls only record, in call order, and most discard the previous layout; end positions and
// absolute addresses are unknown until Build has summed the sizes and allocated the block. Build
// then writes the PHIT, the recorded HOBs, the end HOB and last the bytes placed behind it.
// Publish is a Build followed by the table install.
constexpr size_t kHobAlignment = 8;
// Lengths are rounded up to 8 before this check, so the largest that passes is 0xFFF8: a GUID HOB
// holds up to 65504 data bytes, and 65505 would round to 65536.
constexpr size_t kMaxHobLength = 0xFFFF;

// The mask works because the alignment is a power of two: 29 becomes 36, then 32, while 32 stays
// 32.
size_t AlignUp(size_t N) { return (N + kHobAlignment - 1) & ~(kHobAlignment - 1); }

}  // namespace

// Bytes a HOB takes in the list: its HobLength, or its header when shorter.
size_t HobBuilder::LaidOut(const Hob &h) { return sizeof(EFI_HOB_GENERIC_HEADER) + h.body.size(); }

// Body of a GUID HOB: the name, then the data.
std::vector<uint8_t> HobBuilder::GuidHobBody(const EFI_GUID &Name, const void *Data, size_t Size) {
  std::vector<uint8_t> body(sizeof(EFI_GUID) + Size);
  std::memcpy(body.data(), &Name, sizeof(EFI_GUID));
  // Data may be null when Size is 0, and memcpy must not be given a null pointer even for zero
  // bytes.
  if (Size != 0) {
    std::memcpy(body.data() + sizeof(EFI_GUID), Data, Size);
  }
  return body;
}

// The last Build no longer shows what was asked for.
void HobBuilder::Changed() {
  bytes_.clear();
  list_size_ = 0;
}

HobBuilder &HobBuilder::SetBootMode(UINT32 BootMode) {
  boot_mode_ = BootMode;
  return *this;
}

HobBuilder &HobBuilder::SetEndOfHobList(size_t Offset) {
  // Stored unchecked and written to the PHIT as given; 0 is a real offset, distinct from unset.
  end_of_list_ = Offset;
  Changed();
  return *this;
}

HobBuilder &HobBuilder::AddRawHob(UINT16 HobType, UINT16 HobLength, const void *Body, size_t BodySize) {
  if (HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
    throw std::invalid_argument("a HOB is at least its 8-byte header");
  }
  // HobLength alone sizes the body: with 12 there are 4 body bytes, so a BodySize of 10 is cut to
  // 4 and one of 2 leaves two zeros. A null Body leaves all of them zero.
  Hob h{HobType, HobLength, std::vector<uint8_t>(HobLength - sizeof(EFI_HOB_GENERIC_HEADER), 0)};
  if (Body != nullptr && !h.body.empty()) {  // a header-only HOB has no body to copy into
    std::memcpy(h.body.data(), Body, std::min(BodySize, h.body.size()));
  }
  hobs_.push_back(std::move(h));
  Changed();
  return *this;
}

HobBuilder &HobBuilder::AddShortHob(UINT16 HobType, UINT16 HobLength) {
  if (HobLength >= sizeof(EFI_HOB_GENERIC_HEADER)) {
    throw std::invalid_argument("a short HOB is shorter than its 8-byte header");
  }
  hobs_.push_back(Hob{HobType, HobLength, {}});
  Changed();
  return *this;
}

HobBuilder &HobBuilder::AddGuidHobWithLength(const EFI_GUID &Name, UINT16 HobLength, const void *Data, size_t Size) {
  if (HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
    return AddShortHob(EFI_HOB_TYPE_GUID_EXTENSION, HobLength);
  }
  // The cut or padding happens in AddRawHob and can reach into the name: a HobLength of 12 keeps
  // just the first 4 bytes of the GUID.
  const std::vector<uint8_t> body = GuidHobBody(Name, Data, Size);
  return AddRawHob(EFI_HOB_TYPE_GUID_EXTENSION, HobLength, body.data(), body.size());
}

HobBuilder &HobBuilder::AddOverlongGuidHob(const EFI_GUID &Name, UINT16 HobLength, const void *Data, size_t Size) {
  std::vector<uint8_t> body = GuidHobBody(Name, Data, Size);
  // The whole HOB is rounded, then the header taken off again because body excludes it: 5 data
  // bytes give 21, 8 + 21 rounds to 32, and body becomes 24.
  body.resize(AlignUp(sizeof(EFI_HOB_GENERIC_HEADER) + body.size()) - sizeof(EFI_HOB_GENERIC_HEADER), 0);
  if (HobLength < sizeof(EFI_HOB_GENERIC_HEADER) + body.size()) {
    throw std::invalid_argument("an overlong HOB's HobLength is at least its natural length");
  }
  hobs_.push_back(Hob{EFI_HOB_TYPE_GUID_EXTENSION, HobLength, std::move(body)});
  Changed();
  return *this;
}

HobBuilder &HobBuilder::AddGuidHobBehindList(size_t Offset, const EFI_GUID &Name, const void *Data, size_t Size) {
  std::vector<uint8_t> bytes = GuidHobBody(Name, Data, Size);
  const size_t length = AlignUp(sizeof(EFI_HOB_GENERIC_HEADER) + bytes.size());
  if (length > kMaxHobLength) {
    throw std::length_error("GUID HOB data does not fit a 16-bit HobLength");
  }
  const EFI_HOB_GENERIC_HEADER header{EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(length), 0};
  // Build copies these bytes verbatim, so the header has to be part of them, unlike a Hob's body.
  bytes.insert(bytes.begin(), reinterpret_cast<const uint8_t *>(&header),
               reinterpret_cast<const uint8_t *>(&header) + sizeof(header));
  bytes.resize(length, 0);
  // Offset can't be judged yet, since HOBs added later still move the end of the list; Build
  // checks it.
  behind_.push_back(Placed{Offset, std::move(bytes)});
  Changed();
  return *this;
}

HobBuilder &HobBuilder::AddGuidHob(const EFI_GUID &Name, const void *Data, size_t Size) {
  const size_t length = AlignUp(sizeof(EFI_HOB_GUID_TYPE) + Size);
  if (length > kMaxHobLength) {
    throw std::length_error("GUID HOB data does not fit a 16-bit HobLength");
  }
  return AddGuidHobWithLength(Name, static_cast<UINT16>(length), Data, Size);
}

const VOID *HobBuilder::Build() {
  size_t total = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  for (const Hob &h : hobs_) {
    total += LaidOut(h);
  }
  const size_t end_offset = total;
  total += sizeof(EFI_HOB_GENERIC_HEADER);
  size_t block = total;
  for (const Placed &p : behind_) {
    // Compared with the end of the end-of-list HOB. Throwing here comes before the stored block or
    // size is touched.
    if (p.offset % kHobAlignment != 0 || p.offset < total) {
      throw std::invalid_argument("bytes behind the list start 8-aligned, at or behind its end");
    }
    block = std::max(block, p.offset + p.bytes.size());
  }
  list_size_ = total;
  // Rounding up keeps the division from dropping a tail: 77 bytes become 80, or 10 elements. The
  // zero fill also covers gaps before placed bytes.
  bytes_.assign(AlignUp(block) / sizeof(UINT64), 0);
  uint8_t *base = reinterpret_cast<uint8_t *>(bytes_.data());
  const UINT64 start = reinterpret_cast<uintptr_t>(base);

  EFI_HOB_HANDOFF_INFO_TABLE phit{};
  phit.Header.HobType = EFI_HOB_TYPE_HANDOFF;
  phit.Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  phit.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit.BootMode = boot_mode_;
  // The list is all the memory this hand-off describes: none of it is free.
  phit.EfiMemoryBottom = start;
  phit.EfiMemoryTop = start + total;
  phit.EfiFreeMemoryBottom = start + total;
  phit.EfiFreeMemoryTop = start + total;
  phit.EfiEndOfHobList = start + end_of_list_.value_or(end_offset);
  std::memcpy(base, &phit, sizeof(phit));

  size_t offset = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  for (const Hob &h : hobs_) {
    const EFI_HOB_GENERIC_HEADER header{h.type, h.length, 0};
    std::memcpy(base + offset, &header, sizeof(header));
    if (!h.body.empty()) {  // an empty body has no data pointer to copy from
      std::memcpy(base + offset + sizeof(header), h.body.data(), h.body.size());
    }
    // Advances by the bytes laid out, not by h.length, which differs for short and overlong HOBs.
    offset += LaidOut(h);
  }
  const EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  std::memcpy(base + offset, &end, sizeof(end));
  // Where placed ranges overlap, the one added later overwrites the earlier.
  for (const Placed &p : behind_) {
    std::memcpy(base + p.offset, p.bytes.data(), p.bytes.size());
  }
  return base;
}

EFI_STATUS HobBuilder::Publish(DxeServices &Dxe) {
  return Dxe.InstallConfigurationTable(gEfiHobListGuid, const_cast<VOID *>(Build()));
}

// Installing a null table removes the entry for that GUID; no builder's bytes are touched.
EFI_STATUS HobBuilder::Unpublish(DxeServices &Dxe) { return Dxe.InstallConfigurationTable(gEfiHobListGuid, nullptr); }

}  // namespace emu
