// The access trace as the access table calls it (Library/KovaLib/KovaTrace.cpp
// prints it on the serial port). Called only when PcdKovaTrace is set: the
// calls sit in `if constexpr` branches, so a build without the trace needs no
// definition of it.
#pragma once

#include "KovaAddress.h"

// Operation codes of a trace call.
constexpr UINT8 KovaTraceOperationRead = 0;
constexpr UINT8 KovaTraceOperationWrite = 1;
constexpr UINT8 KovaTraceOperationModify = 2;
constexpr UINT8 KovaTraceOperationGetAddr = 3;

// Data: the value of a Read or Write, the AND mask of a Modify, null for
// GetAddr. OrMask: the OR mask of a Modify, null otherwise.
VOID KovaTrace(const KOVA_ADDRESS *Address, UINT64 RegisterAddress, UINT8 Operation, const VOID *Data,
               const VOID *OrMask);
