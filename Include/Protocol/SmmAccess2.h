// SMM access protocol of PI platform initialisation: opens, closes and locks
// the chipset's SMRAM windows and describes them. SMM code takes SMRAM's
// ranges from its capabilities, to tell memory it owns from memory that any
// code (or a device) outside SMM may have written.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr EFI_GUID gEfiSmmAccess2ProtocolGuid = {
    0xC2702B74, 0x800C, 0x4131, {0x87, 0x46, 0x8F, 0xB5, 0xB8, 0x9C, 0xE4, 0xAC}};

// RegionState bits of a descriptor.
inline constexpr UINT64 EFI_SMRAM_OPEN = 0x00000001;
inline constexpr UINT64 EFI_SMRAM_CLOSED = 0x00000002;
inline constexpr UINT64 EFI_SMRAM_LOCKED = 0x00000004;
inline constexpr UINT64 EFI_CACHEABLE = 0x00000008;
inline constexpr UINT64 EFI_ALLOCATED = 0x00000010;

// One SMRAM range: where the processor sees it and how large it is.
#pragma pack(push, 1)
struct EFI_SMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;  // the range's address on the bus
  EFI_PHYSICAL_ADDRESS CpuStart;       // the same range as the processor addresses it in SMM
  UINT64 PhysicalSize;
  UINT64 RegionState;
};
#pragma pack(pop)
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32, "four 64-bit fields");
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, CpuStart) == 8, "CpuStart at 8");
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, PhysicalSize) == 16, "PhysicalSize at 16");
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, RegionState) == 24, "RegionState at 24");

struct EFI_SMM_ACCESS2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMM_OPEN2)(EFI_SMM_ACCESS2_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SMM_CLOSE2)(EFI_SMM_ACCESS2_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SMM_LOCK2)(EFI_SMM_ACCESS2_PROTOCOL *This);
// SmramMapSize: in, the bytes at SmramMap; out, the bytes the whole map
// takes (EFI_BUFFER_TOO_SMALL when that is more than there was room for).
typedef EFI_STATUS(EFIAPI *EFI_SMM_CAPABILITIES2)(const EFI_SMM_ACCESS2_PROTOCOL *This, UINTN *SmramMapSize,
                                                  EFI_SMRAM_DESCRIPTOR *SmramMap);

struct EFI_SMM_ACCESS2_PROTOCOL {
  EFI_SMM_OPEN2 Open;
  EFI_SMM_CLOSE2 Close;
  EFI_SMM_LOCK2 Lock;
  EFI_SMM_CAPABILITIES2 GetCapabilities;
  BOOLEAN LockState;  // an open or close would fail: SMRAM is locked until the next reset
  BOOLEAN OpenState;  // SMRAM is visible outside SMM
};
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities) == 24, "GetCapabilities at 24");
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, LockState) == 32, "LockState at 32");
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, OpenState) == 33, "OpenState at 33");
