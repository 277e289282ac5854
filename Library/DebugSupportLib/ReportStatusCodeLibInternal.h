// Module state of the status-code sender, visible to its tests.
#pragma once

#include "Protocol/StatusCode.h"

// The status code runtime protocol, null until a lookup finds it; once found
// it is kept for the life of the image.
extern EFI_STATUS_CODE_PROTOCOL *mStatusCodeProtocol;

// Class gate and protocol lookup in front of the protocol's ReportStatusCode.
EFI_STATUS InternalReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                    const EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data);
