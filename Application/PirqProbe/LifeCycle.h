// The probe's report on the driver's whole life cycle, on a board whose shim
// keeps in its own protocol what SMM would keep (Protocol/BoardShim.h).
#pragma once

#include "Protocol/LegacyInterrupt.h"
#include "Uefi/UefiSystemTable.h"

// Whether the board shim's protocol is there; without it the probe reports
// what it always did and nothing more.
BOOLEAN LifeCycleBoard(EFI_BOOT_SERVICES *BootServices);

// After one WritePirq (PIRQD routed to IRQ 11, as the platform runner's
// --write-pirq 3=0x0B): the segment map setting as the driver left it, the
// boot script table decoded, the lock boxes with their attributes and first
// bytes, every message the lock box service was sent, and the status code
// records. Each line in the platform runner's own format (its "boot-script:",
// "lock-box:" and console lines; the rest after the probe's prefix).
VOID ProbeLifeCycle(EFI_SYSTEM_TABLE *SystemTable, EFI_LEGACY_INTERRUPT_PROTOCOL *Router);
