// Protocols whose installation announces a phase of the boot to the drivers
// that record S3 resume state. Each carries no interface worth calling: the
// installation itself is the event.
#pragma once

#include "Uefi/UefiBaseType.h"

// DXE: SMRAM is about to be locked; what must survive S3 is closed and saved now.
inline constexpr EFI_GUID gEfiDxeSmmReadyToLockProtocolGuid = {
    0x60FF8964, 0xE906, 0x41D0, {0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E}};
// SMM: the same moment, seen from inside SMM.
inline constexpr EFI_GUID gEfiSmmReadyToLockProtocolGuid = {
    0x47B7FA8C, 0xF4BD, 0x4AF6, {0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8}};
// SMM: the boot has left boot services (an OS loader called ExitBootServices).
inline constexpr EFI_GUID gSmmExitBootServicesProtocolGuid = {
    0x296EB418, 0xC4C8, 0x4E05, {0xAB, 0x59, 0x39, 0xE8, 0xAF, 0x56, 0xF0, 0x0A}};
// SMM: a legacy OS boot has started.
inline constexpr EFI_GUID gSmmLegacyBootProtocolGuid = {
    0x85A8AB57, 0x0644, 0x4110, {0x85, 0x0F, 0x98, 0x13, 0x22, 0x04, 0x70, 0x70}};
