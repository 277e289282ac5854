// TSC frequency calibration. The constructor measures the time-stamp
// counter against the PCH's ACPI PM timer once per boot and publishes the
// rate as a configuration table; an image that finds the table measures
// nothing.
#pragma once

#include "Uefi/UefiSystemTable.h"

EFI_STATUS DxeTscTimerLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
