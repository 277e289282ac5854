// GUIDs of the tables, HOBs, variables and status-code data this system uses.
// Protocol GUIDs live with their protocol structures under Include/Protocol.
#pragma once

#include "Uefi/UefiBaseType.h"

// System configuration table entry that points at the start of the HOB list.
inline constexpr EFI_GUID gEfiHobListGuid = {
    0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// Extended-data types of status codes.
inline constexpr EFI_GUID gEfiStatusCodeSpecificDataGuid = {
    0x335984BD, 0xE805, 0x409A, {0xB8, 0xF8, 0xD2, 0x7E, 0xCE, 0x5F, 0xF7, 0xA6}};
inline constexpr EFI_GUID gEfiStatusCodeDataTypeDebugGuid = {
    0x9A4E9246, 0xD553, 0x11D5, {0x87, 0xE2, 0x00, 0x06, 0x29, 0x45, 0xC3, 0xB9}};

// Vendor GUID of the DebugMessageConfig variable, and name of its HOB.
inline constexpr EFI_GUID gDebugMessageConfigGuid = {
    0x091AAE73, 0x6D75, 0x479E, {0x8D, 0x16, 0x8E, 0x38, 0xD8, 0xC8, 0x58, 0xC6}};

// Configuration table that publishes the measured TSC frequency.
inline constexpr EFI_GUID gTscFrequencyGuid = {
    0xDBA6A7E3, 0xBB57, 0x4BE7, {0x8A, 0xF8, 0xD5, 0x78, 0xDB, 0x7E, 0x56, 0x87}};

// File GUID of the LegacyInterrupt image: the caller id of its status codes.
// Chosen once for this image; never reuse it for another module.
inline constexpr EFI_GUID gLegacyInterruptFileGuid = {
    0x6B1F6A52, 0x3C0E, 0x4D8B, {0x9E, 0x2A, 0x71, 0xC4, 0xD5, 0xA0, 0xB8, 0xE3}};
