// The assertion sites of the debug and status-code senders: the source name,
// line and condition text each assertion reports.
//
// These are the reported names and numbers of this module's interface, which
// platform tools key on, not this file's lines: they stay as they are
// whatever the code's layout.
#pragma once

#include "Library/DebugLib.h"

inline constexpr CHAR8 kDebugLibFile[] = "Library/PeiDxeDebugLibReportStatusCode/DebugLib";
inline constexpr CHAR8 kReportStatusCodeLibFile[] = "Library/DxeReportStatusCodeLib/ReportStatusCodeLib";

inline constexpr DEBUG_ASSERT_SITE kDebugLibSiteNullFormat = {kDebugLibFile, 68, "Format != ((void *) 0)"};
inline constexpr DEBUG_ASSERT_SITE kDebugLibSiteTooManyArguments = {kDebugLibFile, 211,
                                                                    "(CHAR8 *)BaseListMarker <= FormatString"};
inline constexpr DEBUG_ASSERT_SITE kReportStatusCodeLibSiteNoData = {
    kReportStatusCodeLibFile, 496, "!((ExtendedData == ((void *) 0)) && (ExtendedDataSize != 0))"};
inline constexpr DEBUG_ASSERT_SITE kReportStatusCodeLibSiteNoSize = {
    kReportStatusCodeLibFile, 497, "!((ExtendedData != ((void *) 0)) && (ExtendedDataSize == 0))"};
