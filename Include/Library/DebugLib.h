// Reporting forms: debug messages, assertions, status assertions and
// debug-only code. Each form is tested at the place of use against the build
// masks, so disabled reporting costs one constant test.
//
// Assertion records carry the source name, line and condition text of a
// named site: these are the names platform tools key on, not the C++ file
// names and lines. Each library keeps its sites in one table of its own.
#pragma once

#include "BuildSettings.h"

// PcdDebugPropertyMask bits.
constexpr UINT8 DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED = 0x01;
constexpr UINT8 DEBUG_PROPERTY_DEBUG_PRINT_ENABLED = 0x02;
constexpr UINT8 DEBUG_PROPERTY_DEBUG_CODE_ENABLED = 0x04;
constexpr UINT8 DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED = 0x10;
constexpr UINT8 DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED = 0x20;

// PcdReportStatusCodePropertyMask bits.
constexpr UINT8 REPORT_STATUS_CODE_PROPERTY_PROGRESS_CODE_ENABLED = 0x01;
constexpr UINT8 REPORT_STATUS_CODE_PROPERTY_ERROR_CODE_ENABLED = 0x02;
constexpr UINT8 REPORT_STATUS_CODE_PROPERTY_DEBUG_CODE_ENABLED = 0x04;

// Error levels this image uses.
constexpr UINTN DEBUG_INFO = 0x00000040;
constexpr UINTN DEBUG_ERROR = 0x80000000;
constexpr UINTN DEBUG_DEADLOOP = 0x88000000;  // errors with bit 27: dead-loop reports

constexpr bool DebugAssertEnabled() { return (PcdDebugPropertyMask & DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED) != 0; }
constexpr bool DebugPrintEnabled() { return (PcdDebugPropertyMask & DEBUG_PROPERTY_DEBUG_PRINT_ENABLED) != 0; }
constexpr bool DebugCodeEnabled() { return (PcdDebugPropertyMask & DEBUG_PROPERTY_DEBUG_CODE_ENABLED) != 0; }
constexpr bool DebugPrintLevelEnabled(UINTN ErrorLevel) { return (ErrorLevel & PcdFixedDebugPrintErrorLevel) != 0; }

// Builds the debug record (level, argument slots, format) and sends it as a
// debug status code. Never formats; never allocates.
VOID DebugPrint(UINTN ErrorLevel, const CHAR8 *Format, ...);

// Sends the assertion record (line, file name, condition text), then takes
// the post-assertion action the build selects.
VOID DebugAssert(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description);

// One assertion as its record reports it: the source name, the line and the
// condition text.
struct DEBUG_ASSERT_SITE {
  const CHAR8 *FileName;
  UINT32 LineNumber;
  const CHAR8 *Description;
};

// Text of an unconditional failure, as the condition FALSE reads once expanded.
#define ASSERT_FALSE_TEXT "((BOOLEAN)(0==1))"
// Text of every status assertion.
#define ASSERT_EFI_ERROR_TEXT "!EFI_ERROR (Status)"

#define DEBUG(Level, ...)                                       \
  do {                                                          \
    if (DebugPrintEnabled() && DebugPrintLevelEnabled(Level)) { \
      DebugPrint((Level), __VA_ARGS__);                         \
    }                                                           \
  } while (0)

// Sends the assertion record of Site.
#define DEBUG_ASSERT_AT(Site) DebugAssert((Site).FileName, (Site).LineNumber, (Site).Description)

// The condition and the site that reports it when it does not hold.
#define ASSERT(Condition, Site)                 \
  do {                                          \
    if (DebugAssertEnabled() && !(Condition)) { \
      DEBUG_ASSERT_AT(Site);                    \
    }                                           \
  } while (0)

// A failure wherever it is reached.
#define ASSERT_FAIL(Site) ASSERT(FALSE, Site)

// An error status: its message, then the site's record.
#define ASSERT_EFI_ERROR(StatusValue, Site)                                    \
  do {                                                                         \
    if (DebugAssertEnabled() && EFI_ERROR(StatusValue)) {                      \
      DEBUG(DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", (StatusValue)); \
      DEBUG_ASSERT_AT(Site);                                                   \
    }                                                                          \
  } while (0)
