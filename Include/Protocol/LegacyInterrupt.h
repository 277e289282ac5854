// Legacy interrupt protocol of the Compatibility Support Module: the PIRQ
// routing service of the platform's interrupt router.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr EFI_GUID gEfiLegacyInterruptProtocolGuid = {
    0x31CE593D, 0x108A, 0x485D, {0xAD, 0xB2, 0x78, 0xF2, 0x1F, 0x29, 0x66, 0xBE}};

struct EFI_LEGACY_INTERRUPT_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_LEGACY_INTERRUPT_GET_NUMBER_PIRQS)(EFI_LEGACY_INTERRUPT_PROTOCOL *This,
                                                                  UINT8 *NumberPirqs);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_INTERRUPT_GET_LOCATION)(EFI_LEGACY_INTERRUPT_PROTOCOL *This, UINT8 *Bus,
                                                              UINT8 *Device, UINT8 *Function);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_INTERRUPT_READ_PIRQ)(EFI_LEGACY_INTERRUPT_PROTOCOL *This, UINT8 PirqNumber,
                                                           UINT8 *PirqData);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_INTERRUPT_WRITE_PIRQ)(EFI_LEGACY_INTERRUPT_PROTOCOL *This, UINT8 PirqNumber,
                                                            UINT8 PirqData);

struct EFI_LEGACY_INTERRUPT_PROTOCOL {
  EFI_LEGACY_INTERRUPT_GET_NUMBER_PIRQS GetNumberPirqs;
  EFI_LEGACY_INTERRUPT_GET_LOCATION GetLocation;
  EFI_LEGACY_INTERRUPT_READ_PIRQ ReadPirq;
  EFI_LEGACY_INTERRUPT_WRITE_PIRQ WritePirq;
};
static_assert(sizeof(EFI_LEGACY_INTERRUPT_PROTOCOL) == 32, "four operations");
static_assert(offsetof(EFI_LEGACY_INTERRUPT_PROTOCOL, WritePirq) == 24, "WritePirq last");
