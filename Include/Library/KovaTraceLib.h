// The KOVA register access trace: one line on the legacy serial port for
// every register access made through the KOVA library, when the build has
// PcdKovaTrace set. The port is written directly, not through the status
// code channel, so the trace works before anything listens there.
//
// A control byte read from I/O port 0x81 on every call decides what is
// printed: bits 0-2 must read 5 or the trace is off for that call (a port
// that nothing decodes reads 0xFF and so leaves it off); bit 3 shows the
// register's location; bits 4, 5, 6 and 7 enable GetAddr, Modify, Write and
// Read lines. A line is sent piece by piece as it is formatted.
#pragma once

#include "KovaAddress.h"

constexpr UINT16 KOVA_TRACE_CONTROL_PORT = 0x81;

// Operation codes, as the access handlers pass them.
constexpr UINT8 KovaTraceOpRead = 0;
constexpr UINT8 KovaTraceOpWrite = 1;
constexpr UINT8 KovaTraceOpModify = 2;
constexpr UINT8 KovaTraceOpGetAddr = 3;

// Prints the line of one access: Data points to the value read or written,
// or to the AND mask of a modify (absent: all ones); OrMask to the OR mask
// of a modify (absent: 0). GetAddr passes neither; Address is the resolved
// address then. A Read or Write without Data prints nothing.
VOID KovaTrace(const KOVA_ADDRESS *Address, UINT64 RegisterAddress, UINT8 Operation, const VOID *Data,
               const VOID *OrMask);

// Formats one piece into a 512-byte buffer on the stack (cut to fit) and
// sends it.
VOID KovaTracePrint(const CHAR8 *Format, ...);

// Sends NumberOfBytes bytes on the serial port at 0x3F8, waiting before each
// for the transmitter holding register to be empty; a byte whose wait runs
// out (a fixed number of line status reads) is dropped. Returns the bytes
// sent.
UINTN KovaSerialWrite(const UINT8 *Buffer, UINTN NumberOfBytes);

// Names of the processor units by BoxType, 0-19.
extern const CHAR8 *const mKovaBoxTypeName[20];
