// The assertion sites of the segment map library: the source name, line and
// condition text each assertion reports.
//
// These are the reported names and numbers of this module's interface, which
// platform tools key on, not this file's lines: they stay as they are
// whatever the code's layout.
#pragma once

#include "Library/DebugLib.h"

inline constexpr CHAR8 kPcieAddressLibFile[] = "Library/PcieAddressLib/PcieAddressLib";

inline constexpr DEBUG_ASSERT_SITE kPcieAddressLibSiteMapFits = {
    kPcieAddressLibFile, 147, "MmcfgTableSize < LibPcdGetExSize(&gEfiTamrikPkgTokenSpaceGuid, 17U)"};
inline constexpr DEBUG_ASSERT_SITE kPcieAddressLibSiteSegMax = {kPcieAddressLibFile, 195,
                                                                "Address->Pcie.Seg < MmcfgTable->Header.SegMax"};
inline constexpr DEBUG_ASSERT_SITE kPcieAddressLibSiteValidSegMap = {
    kPcieAddressLibFile, 196, "(1<<Address->Pcie.Seg) & MmcfgTable->Header.ValidSegMap"};
