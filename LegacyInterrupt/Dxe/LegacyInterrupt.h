// Legacy interrupt service of the PCH: the PIRQ routing protocol.
//
// The PCH's interrupt router (the LPC bridge at bus 0, device 31, function 0)
// steers eight PCI interrupt lines, PIRQA..PIRQH. Each line's routing byte is
// a PCR register at PID 0xC4, offsets 0x3100..0x3107; bit 7 of a routing byte
// is the line's disable bit and is not part of the route reported to callers.
#pragma once

#include "Protocol/LegacyInterrupt.h"
#include "Uefi/UefiSystemTable.h"

constexpr UINT8 LEGACY_PIRQ_COUNT = 8;
constexpr UINT8 PIRQ_ROUTE_PID = 0xC4;
constexpr UINT16 PIRQ_ROUTE_OFFSET = 0x3100;
constexpr UINT8 PIRQ_ROUTE_MASK = 0x7F;  // bit 7 is not part of the route
constexpr UINT8 LEGACY_INTERRUPT_ROUTER_BUS = 0;
constexpr UINT8 LEGACY_INTERRUPT_ROUTER_DEVICE = 31;
constexpr UINT8 LEGACY_INTERRUPT_ROUTER_FUNCTION = 0;

// The one protocol instance, and the handle it is installed on (null until
// the installation creates it).
extern EFI_LEGACY_INTERRUPT_PROTOCOL mInterruptRouterProtocol;
extern EFI_HANDLE mInterruptRouterHandle;

EFI_STATUS LegacyInterruptInstall(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

EFI_STATUS EFIAPI GetNumberPirqs(EFI_LEGACY_INTERRUPT_PROTOCOL *This, UINT8 *NumberPirqs);
EFI_STATUS EFIAPI GetLocation(EFI_LEGACY_INTERRUPT_PROTOCOL *This, UINT8 *Bus, UINT8 *Device, UINT8 *Function);
EFI_STATUS EFIAPI ReadPirq(EFI_LEGACY_INTERRUPT_PROTOCOL *This, UINT8 PirqNumber, UINT8 *PirqData);
EFI_STATUS EFIAPI WritePirq(EFI_LEGACY_INTERRUPT_PROTOCOL *This, UINT8 PirqNumber, UINT8 PirqData);
