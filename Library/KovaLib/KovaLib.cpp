// The KOVA access table: address resolution and the read, write and modify
// handlers of each register kind.
//
// PCI Express registers (kinds 0 and 1) lie in their segment's memory-mapped
// configuration window; the segment map gives the window's base. Processor
// unit registers (kind 2) have no resolution in this build: their handlers
// reach nothing and say so.
//
// Every register access goes through IoLib as one access of the element's
// width; the caller's buffers are copied byte-wise, as nothing promises they
// are aligned.
#include "Library/KovaLib.h"

#include "BuildSettings.h"
#include "Library/BaseMemoryLib.h"
#include "Library/IoLib.h"
#include "Library/KovaTraceLib.h"
#include "Library/PcieAddressLib.h"
#include "Library/S3BootScriptLib.h"

namespace {

constexpr UINT32 KOVA_WIDTH_64 = 3;
// Block codes 12 to 15 name no access.
constexpr UINT32 KOVA_BLOCK_WIDTH_LIMIT = 12;
constexpr UINT32 KOVA_FIFO_FIRST = 4;
constexpr UINT32 KOVA_FIFO_LAST = 7;

// Bytes of an element, by width code 0-3.
const UINT8 mKovaElementSize[4] = {1, 2, 4, 8};

BOOLEAN RecordsOnS3(const KOVA_ADDRESS *Address) {
  return PcdKovaS3Record && (Address->Attribute & KOVA_ATTRIBUTE_S3) != 0;
}

VOID RecordWrite(UINT32 Width, UINT64 RegisterAddress, const VOID *Buffer) {
  // A full boot script leaves the register written but not replayed on
  // resume; the recorder has nobody better to tell than its own assertion.
  (VOID) S3BootScriptRecordMemWrite(Width, RegisterAddress, 1, Buffer);
}

// One block, read or written element by element.
template <BOOLEAN IsWrite, typename BUFFER>
EFI_STATUS BlockAccess(const KOVA_ADDRESS *Address, BUFFER *Buffer) {
  UINT64 RegisterAddress = KovaPcieGetAddr(Address);
  UINT32 Width = KovaAccessWidth(Address);
  EFI_STATUS Status = KovaCheckBlockAccess(Width, RegisterAddress, Address->Pcie.Count, Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto *Position = (UINT8 *)Buffer;
  for (UINT32 Index = 0; Index < Address->Pcie.Count; Index++) {
    if constexpr (IsWrite) {
      KovaMmioWrite(Width & 3, RegisterAddress, Position);
      if (RecordsOnS3(Address)) {
        RecordWrite(Width & 3, RegisterAddress, Position);
      }
    } else {
      KovaMmioRead(Width & 3, RegisterAddress, Position);
    }
    if constexpr (PcdKovaTrace) {
      KovaTrace(Address, RegisterAddress, IsWrite ? KovaTraceOpWrite : KovaTraceOpRead, Position, nullptr);
    }
    RegisterAddress += mKovaAddressStep[Width];
    Position += mKovaBufferStep[Width];
  }
  return EFI_SUCCESS;
}

}  // namespace

const KOVA_GET_ADDR mKovaGetAddrTable[KOVA_ADDR_TYPE_COUNT] = {KovaPcieGetAddr, KovaPcieGetAddr, KovaCsrGetAddr};
const KOVA_READ mKovaReadTable[KOVA_ADDR_TYPE_COUNT] = {KovaPcieRead, KovaPcieBlkRead, KovaCsrRead};
const KOVA_WRITE mKovaWriteTable[KOVA_ADDR_TYPE_COUNT] = {KovaPcieWrite, KovaPcieBlkWrite, KovaCsrWrite};
const KOVA_MODIFY mKovaModifyTable[KOVA_ADDR_TYPE_COUNT] = {KovaPcieModify, KovaPcieModify, KovaCsrModify};

const UINT8 mKovaAddressStep[16] = {1, 2, 4, 8, 0, 0, 0, 0, 1, 2, 4, 8, 0, 0, 0, 0};
const UINT8 mKovaBufferStep[16] = {1, 2, 4, 8, 1, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0};

UINT64 GetRegisterAddress(const KOVA_ADDRESS *Address) {
  UINT8 Type = KovaAddrType(Address);
  if (Type >= KOVA_ADDR_TYPE_COUNT) {
    return 0;  // a kind this table has no resolver for
  }
  UINT64 RegisterAddress = mKovaGetAddrTable[Type](Address);
  if constexpr (PcdKovaTrace) {
    KovaTrace(Address, RegisterAddress, KovaTraceOpGetAddr, nullptr, nullptr);
  }
  return RegisterAddress;
}

EFI_STATUS KovaRegisterRead(const KOVA_ADDRESS *Address, VOID *Buffer) {
  UINT8 Type = KovaAddrType(Address);
  return Type < KOVA_ADDR_TYPE_COUNT ? mKovaReadTable[Type](Address, Buffer) : EFI_INVALID_PARAMETER;
}

EFI_STATUS KovaRegisterWrite(const KOVA_ADDRESS *Address, const VOID *Buffer) {
  UINT8 Type = KovaAddrType(Address);
  return Type < KOVA_ADDR_TYPE_COUNT ? mKovaWriteTable[Type](Address, Buffer) : EFI_INVALID_PARAMETER;
}

EFI_STATUS KovaRegisterModify(const KOVA_ADDRESS *Address, const VOID *AndMask, const VOID *OrMask) {
  UINT8 Type = KovaAddrType(Address);
  return Type < KOVA_ADDR_TYPE_COUNT ? mKovaModifyTable[Type](Address, AndMask, OrMask) : EFI_INVALID_PARAMETER;
}

UINT32 KovaSingleWidth(const KOVA_ADDRESS *Address) {
  UINT32 Width = KovaAccessWidth(Address);
  return Width > KOVA_WIDTH_64 ? KOVA_WIDTH_64 : Width;
}

VOID KovaMmioRead(UINT32 Width, UINT64 Address, VOID *Buffer) {
  switch (Width) {
    case 0: {
      UINT8 Value = MmioRead8(Address);
      CopyMem(Buffer, &Value, sizeof(Value));
      break;
    }
    case 1: {
      UINT16 Value = MmioRead16(Address);
      CopyMem(Buffer, &Value, sizeof(Value));
      break;
    }
    case 2: {
      UINT32 Value = MmioRead32(Address);
      CopyMem(Buffer, &Value, sizeof(Value));
      break;
    }
    default: {
      UINT64 Value = MmioRead64(Address);
      CopyMem(Buffer, &Value, sizeof(Value));
      break;
    }
  }
}

VOID KovaMmioWrite(UINT32 Width, UINT64 Address, const VOID *Buffer) {
  switch (Width) {
    case 0: {
      UINT8 Value;
      CopyMem(&Value, Buffer, sizeof(Value));
      MmioWrite8(Address, Value);
      break;
    }
    case 1: {
      UINT16 Value;
      CopyMem(&Value, Buffer, sizeof(Value));
      MmioWrite16(Address, Value);
      break;
    }
    case 2: {
      UINT32 Value;
      CopyMem(&Value, Buffer, sizeof(Value));
      MmioWrite32(Address, Value);
      break;
    }
    default: {
      UINT64 Value;
      CopyMem(&Value, Buffer, sizeof(Value));
      MmioWrite64(Address, Value);
      break;
    }
  }
}

VOID KovaApplyMasks(UINT8 *Value, const VOID *AndMask, const VOID *OrMask, UINTN Size) {
  const auto *And = (const UINT8 *)AndMask;
  const auto *Or = (const UINT8 *)OrMask;
  for (UINTN Index = 0; Index < Size; Index++) {
    UINT8 Byte = Value[Index];
    if (And != nullptr) {
      Byte &= And[Index];
    }
    if (Or != nullptr) {
      Byte |= Or[Index];
    }
    Value[Index] = Byte;
  }
}

EFI_STATUS KovaCheckBlockAccess(UINT32 Width, UINT64 Address, UINT64 Count, const VOID *Buffer) {
  if (Buffer == nullptr || Width >= KOVA_BLOCK_WIDTH_LIMIT) {
    return EFI_INVALID_PARAMETER;
  }
  if (Width >= KOVA_FIFO_FIRST && Width <= KOVA_FIFO_LAST) {
    Count = 1;  // every element at the one register
  }
  UINT32 Shift = Width & 3;
  UINT64 Size = 1ULL << Shift;
  if ((Address & (Size - 1)) != 0) {
    return EFI_UNSUPPORTED;
  }
  if (Count != 0) {
    // The last element must end at or below the top of the address space.
    UINT64 MaxElements = 0xFFFFFFFFFFFFFFFFULL >> Shift;
    if (MaxElements < Count - 1) {
      return EFI_UNSUPPORTED;
    }
    if (Address > ((MaxElements - Count + 1) << Shift)) {
      return EFI_UNSUPPORTED;
    }
  }
  if (((UINTN)Buffer & (Size - 1)) != 0) {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

// ---- PCI Express -----------------------------------------------------------

UINT64 KovaPcieGetAddr(const KOVA_ADDRESS *Address) {
  // Bits 28-31 of the word are no part of the window offset.
  return GetMmcfgSegmentBase(Address) + (Address->Pcie.Address & KOVA_PCIE_WINDOW_OFFSET_MASK);
}

EFI_STATUS KovaPcieRead(const KOVA_ADDRESS *Address, VOID *Buffer) {
  UINT64 RegisterAddress = KovaPcieGetAddr(Address);
  KovaMmioRead(KovaSingleWidth(Address), RegisterAddress, Buffer);
  if constexpr (PcdKovaTrace) {
    KovaTrace(Address, RegisterAddress, KovaTraceOpRead, Buffer, nullptr);
  }
  return EFI_SUCCESS;
}

EFI_STATUS KovaPcieWrite(const KOVA_ADDRESS *Address, const VOID *Buffer) {
  UINT64 RegisterAddress = KovaPcieGetAddr(Address);
  UINT32 Width = KovaSingleWidth(Address);
  KovaMmioWrite(Width, RegisterAddress, Buffer);
  if (RecordsOnS3(Address)) {
    // The entry carries the width the register was written with.
    RecordWrite(Width, RegisterAddress, Buffer);
  }
  if constexpr (PcdKovaTrace) {
    KovaTrace(Address, RegisterAddress, KovaTraceOpWrite, Buffer, nullptr);
  }
  return EFI_SUCCESS;
}

EFI_STATUS KovaPcieModify(const KOVA_ADDRESS *Address, const VOID *AndMask, const VOID *OrMask) {
  UINT8 Value[8] = {0};
  // Neither handler can fail: they check nothing.
  (VOID) KovaPcieRead(Address, Value);
  KovaApplyMasks(Value, AndMask, OrMask, mKovaElementSize[KovaSingleWidth(Address)]);
  (VOID) KovaPcieWrite(Address, Value);
  if constexpr (PcdKovaTrace) {
    KovaTrace(Address, 0, KovaTraceOpModify, AndMask, OrMask);
  }
  return EFI_SUCCESS;
}

EFI_STATUS KovaPcieBlkRead(const KOVA_ADDRESS *Address, VOID *Buffer) { return BlockAccess<FALSE>(Address, Buffer); }

EFI_STATUS KovaPcieBlkWrite(const KOVA_ADDRESS *Address, const VOID *Buffer) {
  return BlockAccess<TRUE>(Address, Buffer);
}

// ---- Processor unit registers ---------------------------------------------
// Without a resolution the access check refuses every record: nothing is
// read, written or recorded. The handlers return that refusal,
// EFI_UNSUPPORTED, instead of EFI_SUCCESS on purpose: a read that read
// nothing leaves the caller's buffer untouched, and reporting success would
// pass that stale buffer off as the register's value (and a write or modify
// as done). The trace still shows the attempt, at address 0.

EFI_STATUS KovaCheckCsrAccess(const KOVA_ADDRESS *Address) {
  (VOID) Address;
  return EFI_UNSUPPORTED;
}

UINT64 KovaCsrGetAddr(const KOVA_ADDRESS *Address) {
  (VOID) Address;
  return 0;
}

EFI_STATUS KovaCsrRead(const KOVA_ADDRESS *Address, VOID *Buffer) {
  EFI_STATUS Status = KovaCheckCsrAccess(Address);
  if constexpr (PcdKovaTrace) {
    KovaTrace(Address, 0, KovaTraceOpRead, Buffer, nullptr);
  }
  return Status;
}

EFI_STATUS KovaCsrWrite(const KOVA_ADDRESS *Address, const VOID *Buffer) {
  EFI_STATUS Status = KovaCheckCsrAccess(Address);
  if constexpr (PcdKovaTrace) {
    KovaTrace(Address, 0, KovaTraceOpWrite, Buffer, nullptr);
  }
  return Status;
}

EFI_STATUS KovaCsrModify(const KOVA_ADDRESS *Address, const VOID *AndMask, const VOID *OrMask) {
  EFI_STATUS Status = KovaCheckCsrAccess(Address);
  if constexpr (PcdKovaTrace) {
    KovaTrace(Address, 0, KovaTraceOpModify, AndMask, OrMask);
  }
  return Status;
}
