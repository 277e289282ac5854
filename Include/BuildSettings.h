// Build-time settings of the LegacyInterrupt image.
//
// Every setting is a compile-time constant whose default is the value of this
// build. A build variant overrides one by defining the macro beside it (for
// example -DPCD_DEBUG_PROPERTY_MASK=0x27); the shipped image defines none.
#pragma once

#include "Uefi/UefiBaseType.h"

#ifndef REQUIRED_UEFI_REVISION
#define REQUIRED_UEFI_REVISION 0
#endif
#ifndef UNLOAD_HANDLER_COUNT
#define UNLOAD_HANDLER_COUNT 0
#endif
#ifndef PCD_DEBUG_PROPERTY_MASK
#define PCD_DEBUG_PROPERTY_MASK 0x07
#endif
#ifndef PCD_REPORT_STATUS_CODE_PROPERTY_MASK
#define PCD_REPORT_STATUS_CODE_PROPERTY_MASK 0x07
#endif
#ifndef PCD_FIXED_DEBUG_PRINT_ERROR_LEVEL
#define PCD_FIXED_DEBUG_PRINT_ERROR_LEVEL 0xFFFFFFFF
#endif
#ifndef PCD_DEBUG_PRINT_ERROR_LEVEL
#define PCD_DEBUG_PRINT_ERROR_LEVEL 0x8800004F
#endif
#ifndef PCD_ACPI_IO_PORT_BASE_ADDRESS
#define PCD_ACPI_IO_PORT_BASE_ADDRESS 0x0500
#endif
#ifndef PCD_PCIE_CONFIG_BASE
#define PCD_PCIE_CONFIG_BASE 0x80000000ULL
#endif
#ifndef PCD_KOVA_S3_RECORD
#define PCD_KOVA_S3_RECORD 1
#endif
#ifndef PCD_KOVA_TRACE
#define PCD_KOVA_TRACE 0
#endif
#ifndef PCD_DIRECT_PCI_ADDRESSING
#define PCD_DIRECT_PCI_ADDRESSING 0
#endif

// Lowest system table revision the image starts under; 0: no check.
constexpr UINT32 RequiredUefiRevision = REQUIRED_UEFI_REVISION;
// Number of the module's unload routines; 0: no unload handler is installed.
constexpr UINT8 UnloadHandlerCount = UNLOAD_HANDLER_COUNT;

// 0x01 assertions checked, 0x02 debug messages built, 0x04 debug-only code
// runs, 0x10 breakpoint after an assertion, 0x20 dead loop after an assertion.
constexpr UINT8 PcdDebugPropertyMask = PCD_DEBUG_PROPERTY_MASK;
// 0x01 progress, 0x02 error, 0x04 debug status codes are sent.
constexpr UINT8 PcdReportStatusCodePropertyMask = PCD_REPORT_STATUS_CODE_PROPERTY_MASK;
// Level bits for which debug messages are built at all.
constexpr UINT32 PcdFixedDebugPrintErrorLevel = PCD_FIXED_DEBUG_PRINT_ERROR_LEVEL;
// Default of the current debug level.
constexpr UINT32 PcdDebugPrintErrorLevel = PCD_DEBUG_PRINT_ERROR_LEVEL;

constexpr UINT32 PcdMaximumAsciiStringLength = 1000000;
constexpr UINT32 PcdMaximumWideStringLength = 1000000;

// ACPI I/O base programmed when the PCH's ACPI decoding is off.
constexpr UINT16 PcdAcpiIoPortBaseAddress = PCD_ACPI_IO_PORT_BASE_ADDRESS;

constexpr UINT16 PcdBootScriptInitialPages = 4;
constexpr UINT16 PcdBootScriptReservePages = 2;

// PCI Express configuration window (ECAM) of segment 0.
constexpr UINT64 PcdPcieConfigBase = PCD_PCIE_CONFIG_BASE;
constexpr UINT32 PcdPcieSegmentCount = 8;

// KOVA writes of a record with the S3 attribute are also recorded in the S3
// boot script, to be replayed on resume.
constexpr BOOLEAN PcdKovaS3Record = PCD_KOVA_S3_RECORD ? TRUE : FALSE;
// Every KOVA register access prints a trace line on the serial port.
constexpr BOOLEAN PcdKovaTrace = PCD_KOVA_TRACE ? TRUE : FALSE;
constexpr BOOLEAN PcdDirectPciAddressing = PCD_DIRECT_PCI_ADDRESSING;
