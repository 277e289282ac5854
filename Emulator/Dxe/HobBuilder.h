// Builds a PI hand-off block (HOB) list in memory, as the pre-DXE phase
// would leave it for the image to find through the configuration table.
//
// The list starts with the phase hand-off (PHIT) HOB, version 9, whose
// EfiEndOfHobList points at the end-of-list HOB; then the HOBs added, in
// order; then the end-of-list HOB (type 0xFFFF, length 8). A GUID extension
// HOB is 24 header bytes plus its data rounded up to a multiple of 8. For
// tests of a reader's checks, a HOB may be given a raw HobLength instead:
// exactly that many bytes are laid out for it (data cut or zero-padded), so
// the list stays walkable by HobLength even when the length is "wrong". A
// HobLength below the 8-byte generic header cannot be laid out that way: such
// a HOB is its 8 header bytes, and the next HOB follows them, where only a
// reader that stops at the short HOB never looks. An overlong HOB is the
// other way round: its natural bytes are laid out under a larger HobLength,
// which then runs on over what follows, the end-of-list HOB included. Bytes
// may also be placed behind the end-of-list HOB, where a reader that steps
// over the end would land; they are not part of the list (Size() and
// EfiEndOfHobList leave them out), only readable memory.
//
//   emu::HobBuilder Hobs;
//   Hobs.AddGuidHob(gDebugMessageConfigGuid, &Level, sizeof(Level));
//   Hobs.Publish(Dxe);            // under gEfiHobListGuid
//
// The list lives in the builder: keep it alive while anything may read it.
// Adding after Build() / Publish() builds a new list (call Publish again).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "Pi/PiHob.h"
#include "Uefi/UefiSystemTable.h"

namespace emu {

class DxeServices;

class HobBuilder {
 public:
  static constexpr UINT32 kBootWithFullConfiguration = 0;

  HobBuilder &SetBootMode(UINT32 BootMode);
  // Throws std::length_error when the HOB would not fit a 16-bit HobLength.
  HobBuilder &AddGuidHob(const EFI_GUID &Name, const void *Data, size_t Size);
  // HobLength as given; below 8 the HOB is only its header (AddShortHob).
  HobBuilder &AddGuidHobWithLength(const EFI_GUID &Name, UINT16 HobLength, const void *Data, size_t Size);
  // A HOB whose HobLength (0..7) is shorter than its own header; throws
  // std::invalid_argument for 8 or more.
  HobBuilder &AddShortHob(UINT16 HobType, UINT16 HobLength);
  // Any HOB type: Body follows the generic header; HobLength as given
  // (throws std::invalid_argument below the 8-byte header).
  HobBuilder &AddRawHob(UINT16 HobType, UINT16 HobLength, const void *Body, size_t BodySize);
  // A GUID HOB laid out as AddGuidHob lays it out whose header says
  // HobLength; throws std::invalid_argument when that is shorter than the
  // natural length.
  HobBuilder &AddOverlongGuidHob(const EFI_GUID &Name, UINT16 HobLength, const void *Data, size_t Size);
  // A GUID HOB of natural length at Offset bytes from the list start, behind
  // the end-of-list HOB. Build() throws std::invalid_argument when Offset is
  // not a multiple of 8 or lies inside the list.
  HobBuilder &AddGuidHobBehindList(size_t Offset, const EFI_GUID &Name, const void *Data, size_t Size);
  // EfiEndOfHobList at Offset bytes from the list start instead of at the
  // end-of-list HOB: a hand-off table that disagrees with its list.
  HobBuilder &SetEndOfHobList(size_t Offset);

  // Lays the list out; the pointer stays valid until the next Build or Add.
  const VOID *Build();
  // Bytes from the PHIT HOB through the end-of-list HOB of the last Build.
  size_t Size() const { return list_size_; }

  // Builds and installs the list under gEfiHobListGuid. The status is the
  // configuration table install's.
  EFI_STATUS Publish(DxeServices &Dxe);
  // Takes the list out of the configuration table again (the platform may
  // run with no HOB list at all).
  static EFI_STATUS Unpublish(DxeServices &Dxe);

 private:
  struct Hob {
    UINT16 type;
    UINT16 length;
    std::vector<uint8_t> body;  // after the generic header, Length - 8 bytes (none for a short HOB)
  };

  struct Placed {
    size_t offset;
    std::vector<uint8_t> bytes;
  };

  static size_t LaidOut(const Hob &h);
  static std::vector<uint8_t> GuidHobBody(const EFI_GUID &Name, const void *Data, size_t Size);
  void Changed();

  UINT32 boot_mode_ = kBootWithFullConfiguration;
  std::vector<Hob> hobs_;
  std::vector<Placed> behind_;
  std::optional<size_t> end_of_list_;
  // UINT64 elements: the list is 8-byte aligned, as the HOB readers assume.
  std::vector<UINT64> bytes_;
  size_t list_size_ = 0;
};

}  // namespace emu
