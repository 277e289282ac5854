// The KOVA register access library: a register named by its address record
// (Include/KovaAddress.h) is resolved to a memory address and read, written or
// modified through constant tables of handlers, one array per operation,
// indexed by the record's kind.
//
// The library keeps no state: records and values belong to the caller, the
// tables are constant. Writes of a record carrying the S3 attribute are also
// recorded in the S3 boot script, one memory-write entry per element.
#pragma once

#include "KovaAddress.h"

// Number of kinds the access table has handlers for (KovaAddrTypePcie,
// KovaAddrTypePcieBlk, KovaAddrTypeCsr).
constexpr UINT8 KOVA_ADDR_TYPE_COUNT = 3;

typedef UINT64 (*KOVA_GET_ADDR)(const KOVA_ADDRESS *Address);
typedef EFI_STATUS (*KOVA_READ)(const KOVA_ADDRESS *Address, VOID *Buffer);
typedef EFI_STATUS (*KOVA_WRITE)(const KOVA_ADDRESS *Address, const VOID *Buffer);
// AndMask and OrMask point at values of the element width; either may be
// null (all ones and zero, that is: leave the bits as they are).
typedef EFI_STATUS (*KOVA_MODIFY)(const KOVA_ADDRESS *Address, const VOID *AndMask, const VOID *OrMask);

extern const KOVA_GET_ADDR mKovaGetAddrTable[KOVA_ADDR_TYPE_COUNT];
extern const KOVA_READ mKovaReadTable[KOVA_ADDR_TYPE_COUNT];
extern const KOVA_WRITE mKovaWriteTable[KOVA_ADDR_TYPE_COUNT];
extern const KOVA_MODIFY mKovaModifyTable[KOVA_ADDR_TYPE_COUNT];

// How far the register address and the caller's buffer move after each
// element of a block access, per width code: 0-3 plain, 4-7 FIFO (the same
// register), 8-11 fill (the same buffer element), 12-15 refused (0, 0).
extern const UINT8 mKovaAddressStep[16];
extern const UINT8 mKovaBufferStep[16];

// The record's memory address: the GetAddr handler of its kind. A kind
// outside the table resolves to 0.
UINT64 GetRegisterAddress(const KOVA_ADDRESS *Address);

// Dispatch through the read, write and modify arrays by the record's kind;
// a kind outside the table reaches nothing and answers EFI_INVALID_PARAMETER.
EFI_STATUS KovaRegisterRead(const KOVA_ADDRESS *Address, VOID *Buffer);
EFI_STATUS KovaRegisterWrite(const KOVA_ADDRESS *Address, const VOID *Buffer);
EFI_STATUS KovaRegisterModify(const KOVA_ADDRESS *Address, const VOID *AndMask, const VOID *OrMask);

// The handlers of the table.
UINT64 KovaPcieGetAddr(const KOVA_ADDRESS *Address);
EFI_STATUS KovaPcieRead(const KOVA_ADDRESS *Address, VOID *Buffer);
EFI_STATUS KovaPcieWrite(const KOVA_ADDRESS *Address, const VOID *Buffer);
EFI_STATUS KovaPcieModify(const KOVA_ADDRESS *Address, const VOID *AndMask, const VOID *OrMask);
EFI_STATUS KovaPcieBlkRead(const KOVA_ADDRESS *Address, VOID *Buffer);
EFI_STATUS KovaPcieBlkWrite(const KOVA_ADDRESS *Address, const VOID *Buffer);
// Processor unit registers have no resolution in this build: GetAddr gives
// 0, and read, write and modify reach no register, record no boot-script
// entry (modify traces only its own line) and return the access check's
// status, EFI_UNSUPPORTED, not EFI_SUCCESS. A read that read nothing leaves
// the caller's buffer as it was; a success would have the caller use that
// stale buffer as the register's value, and a write or modify believe a
// register was changed that never was.
UINT64 KovaCsrGetAddr(const KOVA_ADDRESS *Address);
EFI_STATUS KovaCsrRead(const KOVA_ADDRESS *Address, VOID *Buffer);
EFI_STATUS KovaCsrWrite(const KOVA_ADDRESS *Address, const VOID *Buffer);
EFI_STATUS KovaCsrModify(const KOVA_ADDRESS *Address, const VOID *AndMask, const VOID *OrMask);

// The access width code of a single-register access: 0-3 as given; a larger
// code (a block code on a single register) is taken as 64-bit, 3.
UINT32 KovaSingleWidth(const KOVA_ADDRESS *Address);

// One element between the register at Address and the first bytes of Buffer
// (which need not be aligned): width code 0 8 bits, 1 16, 2 32, any other 64.
VOID KovaMmioRead(UINT32 Width, UINT64 Address, VOID *Buffer);
VOID KovaMmioWrite(UINT32 Width, UINT64 Address, const VOID *Buffer);

// Value[i] = (Value[i] AND AndMask[i]) OR OrMask[i] for bytes 0 to Size - 1;
// a null AndMask counts as 0xFF bytes, a null OrMask as 0 bytes.
VOID KovaApplyMasks(UINT8 *Value, const VOID *AndMask, const VOID *OrMask, UINTN Size);

// Whether a block of Count elements of width code Width from Address into or
// from Buffer may be made: EFI_INVALID_PARAMETER for no buffer or a code of
// 12 or more; EFI_UNSUPPORTED for an address or buffer not aligned to the
// element, or a block whose last element would end past 2^64; otherwise
// EFI_SUCCESS. A FIFO block is checked as its one register.
EFI_STATUS KovaCheckBlockAccess(UINT32 Width, UINT64 Address, UINT64 Count, const VOID *Buffer);

// Whether a processor unit register may be reached. This build has no
// resolution for them: EFI_UNSUPPORTED for every record.
EFI_STATUS KovaCheckCsrAccess(const KOVA_ADDRESS *Address);
