// TSC frequency calibration against the ACPI power-management timer: the
// registers and bounds, and the measurement, visible to its tests.
#pragma once

#include "Library/TscTimerLib.h"

// The LPC bridge (bus 0, device 31, function 0): ACPI I/O base and control.
constexpr UINT8 PCH_BUS = 0;
constexpr UINT8 PCH_LPC_DEVICE = 31;
constexpr UINT8 PCH_LPC_FUNCTION = 0;
constexpr UINT16 R_LPC_ACPI_BASE = 0x40;
constexpr UINT16 R_LPC_ACPI_CONTROL = 0x44;
constexpr UINT8 B_LPC_ACPI_DECODE_ENABLE = 0x80;
// The power management controller (function 2) reports the ACPI base in use.
constexpr UINT8 PCH_PMC_FUNCTION = 2;
constexpr UINT16 R_PMC_ACPI_BASE = 0x40;
constexpr UINT16 B_ACPI_BASE_ADDRESS_MASK = 0xFFFC;
// The PM timer register in the ACPI I/O block.
constexpr UINT16 R_ACPI_PM1_TIMER = 0x08;

// The timer counts at 3.579545 MHz: 3580 ticks are just over 1 ms. The end
// of the wait is tested as "3579 ticks ahead has gone negative" in bit 23,
// which holds across one wrap of a 24-bit counter.
constexpr UINT32 ACPI_TIMER_WAIT_TICKS = 3580;
constexpr UINT32 ACPI_TIMER_WAIT_AHEAD = ACPI_TIMER_WAIT_TICKS - 1;
constexpr UINT32 ACPI_TIMER_SIGN_BIT = 0x00800000;
constexpr UINT64 TICKS_PER_MS_TO_HZ = 1000;

// Bounds of the wait, for a timer that does not advance (decoding off, a
// wrong base): far beyond what 1 ms takes on any processor. 10^9 TSC ticks
// is 100 ms at 10 GHz; a real timer changes between any two port reads.
constexpr UINT64 TSC_WAIT_BOUND = 1000000000ULL;
constexpr UINT32 ACPI_TIMER_UNCHANGED_READS_BOUND = 10000;

// TSC ticks per second; 0 when the timer did not count, or counted too slowly, within the bounds.
UINT64 CalculateTscFrequency();
