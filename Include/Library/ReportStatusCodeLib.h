// Status-code sender: puts the extended-data header in front of a record and
// hands it to the status code runtime protocol.
#pragma once

#include "Pi/PiStatusCode.h"

// Header plus data; records larger than this need the pool.
constexpr UINTN STATUS_CODE_LOCAL_BUFFER_SIZE = 512;
constexpr UINTN STATUS_CODE_LOCAL_MAX_DATA = STATUS_CODE_LOCAL_BUFFER_SIZE - sizeof(EFI_STATUS_CODE_DATA);  // 492

EFI_STATUS ReportStatusCodeEx(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                              const EFI_GUID *CallerId, const EFI_GUID *ExtendedDataGuid, const VOID *ExtendedData,
                              UINTN ExtendedDataSize);
