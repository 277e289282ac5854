// PCH series identification, and the memory address of a PCI function's
// configuration space.
//
// The series is told from the device identifier of the PCH's LPC function
// (bus 0, device 31, function 0). The first supported answer is kept for the
// rest of the boot; an identifier that is not supported is reported and read
// again on the next call, since the hardware cannot have changed its mind but
// an early read may have come before the function answered.
#pragma once

#include "Uefi/UefiBaseType.h"

typedef UINT32 PCH_SERIES_KIND;
constexpr PCH_SERIES_KIND PchSeries1 = 1;             // LPC 0xA1C0-0xA1CF, 0xA240-0xA24F
constexpr PCH_SERIES_KIND PchSeries2 = 2;             // LPC 0x9D40-0x9D43, 0x9D46, 0x9D48
constexpr PCH_SERIES_KIND PchSeriesUndetermined = 3;  // not read yet, or not supported

// Where the LPC function's Device ID register lies: bus 0, device 31,
// function 0, offset 2 of its configuration space.
constexpr UINT8 PCH_LPC_BUS = 0;
constexpr UINT8 PCH_LPC_DEVICE = 31;
constexpr UINT8 PCH_LPC_FUNCTION = 0;
constexpr UINTN PCI_DEVICE_ID_OFFSET = 0x02;

// The series, read from the hardware until it is known.
PCH_SERIES_KIND QueryPchSeries();

// The series of one LPC device identifier; PchSeriesUndetermined for one
// that is not supported. No hardware access, no report.
PCH_SERIES_KIND PchSeriesOfLpcDeviceId(UINT16 LpcDeviceId);

// The memory address of offset 0 of the function's PCI Express
// configuration space (segment 0).
UINTN PciFunctionBase(UINT8 Bus, UINT8 Device, UINT8 Function);
