// The PCI Express segment map: the base of a segment's configuration window,
// from the map shared through the platform setting (filled from the image's
// template on first use while it is empty) or from a map the caller names.
//
// Keeps no state of its own: the map pointer is asked for on every lookup.
#pragma once

#include "Guid/MmcfgTable.h"
#include "KovaAddress.h"

// The map this image fills an empty shared map from: segments 0-7, none with
// a base; InitMmcfgTable gives segment 0 PcdPcieConfigBase.
extern const MMCFG_TABLE mMmcfgTableTemplate;

// BaseAddress of segment Address->Pcie.Seg (a record of kind 0 or 1). A
// segment the map does not allow (not below SegMax, or not in ValidSegMap)
// answers 0 after the assertion. In the shared map, so does one whose entry
// lies past its Length or past the setting's buffer, and so does a platform
// without the setting. A caller's map (Address->MmcfgTableAddr) is used as
// it is: its Length is not looked at, and an allowed segment answers its
// entry, so the map must hold the entries it allows.
UINT64 GetMmcfgSegmentBase(const KOVA_ADDRESS *Address);

// Copies the header and SegmentCount entries of Template into the shared
// map, never past the setting's buffer, gives segment 0 PcdPcieConfigBase
// when the template leaves it no base, and sets Length to the bytes placed.
// Template must hold SegmentCount entries. Always EFI_SUCCESS.
EFI_STATUS InitMmcfgTable(const MMCFG_TABLE *Template, UINT32 SegmentCount);
