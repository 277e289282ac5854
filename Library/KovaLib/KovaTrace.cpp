// The KOVA register access trace (Include/Library/KovaTraceLib.h).
#include "BuildSettings.h"
#include "Library/BaseLib.h"
#include "Library/IoLib.h"
#include "Library/KovaTraceLib.h"
#include "Library/PrintLib.h"

namespace {

// The legacy serial port (COM1) as earlier firmware left it set up.
constexpr UINT16 KOVA_SERIAL_THR = 0x3F8;
constexpr UINT16 KOVA_SERIAL_LSR = 0x3FD;
constexpr UINT8 KOVA_SERIAL_LSR_THR_EMPTY = 0x20;

// Line status reads a byte may wait for the transmitter holding register
// before it is dropped. A legacy I/O read over LPC takes about a microsecond,
// so this is about 10 ms: longer than one byte takes on the line even at
// 1200 baud (8.3 ms with start and stop bits), and over a hundred bytes' time
// at the 115200 baud of a debug console. A transmitter still busy after that
// is not sending at all (held in reset, waiting on flow control that never
// comes), and the trace must not stop the boot for it.
constexpr UINT32 KOVA_SERIAL_THR_EMPTY_POLLS = 10000;

// Control byte at KOVA_TRACE_CONTROL_PORT.
constexpr UINT8 KOVA_TRACE_ENABLE_MASK = 0x07;
constexpr UINT8 KOVA_TRACE_ENABLE = 0x05;
constexpr UINT8 KOVA_TRACE_LOCATION = 0x08;
constexpr UINT8 KOVA_TRACE_GET_ADDR = 0x10;
constexpr UINT8 KOVA_TRACE_MODIFY = 0x20;
constexpr UINT8 KOVA_TRACE_WRITE = 0x40;
constexpr UINT8 KOVA_TRACE_READ = 0x80;

constexpr UINTN KOVA_TRACE_BUFFER_SIZE = 512;

// The processor unit register that is never traced: socket 0's power control
// unit mailbox status, which firmware polls in tight loops; a line for every
// poll would bury the trace and stall each loop on the serial port.
constexpr UINT8 KOVA_UNTRACED_SOCKET = 0;
constexpr UINT8 KOVA_UNTRACED_BOX_TYPE = 19;
constexpr UINT8 KOVA_UNTRACED_FUNC_BLK = 2;
constexpr UINT16 KOVA_UNTRACED_OFFSET = 0x210;

constexpr UINT16 KOVA_CSR_OFFSET_MASK = 0xFFF;

// Width code of the element accessed: 0 8, 1 16, 2 32, 3 64 bits. A block
// record's code also says how it steps (FIFO, fill); its element width is the
// low two bits. A single register with a code above 3 is moved as 64 bits.
UINT8 ElementWidth(const KOVA_ADDRESS *Address) {
  UINT8 Code = (UINT8)KovaAccessWidth(Address);
  if (KovaAddrType(Address) == KovaAddrTypePcieBlk) {
    return Code & 3;
  }
  return Code > 3 ? 3 : Code;
}

// The caller's value at the element width, byte by byte: a block buffer
// need not be aligned to its element.
UINT64 ReadElement(const VOID *Data, UINT8 Width) {
  const UINT8 *Bytes = (const UINT8 *)Data;
  UINT64 Value = 0;
  for (UINTN Index = 0; Index < ((UINTN)1 << Width); Index++) {
    Value |= (UINT64)Bytes[Index] << (8 * Index);
  }
  return Value;
}

BOOLEAN IsUntraced(const KOVA_ADDRESS *Address) {
  return KovaAddrType(Address) == KovaAddrTypeCsr && Address->Csr.Socket == KOVA_UNTRACED_SOCKET &&
         Address->Csr.BoxType == KOVA_UNTRACED_BOX_TYPE && Address->Csr.FuncBlk == KOVA_UNTRACED_FUNC_BLK &&
         (Address->Csr.Offset & KOVA_CSR_OFFSET_MASK) == KOVA_UNTRACED_OFFSET;
}

}  // namespace

const CHAR8 *const mKovaBoxTypeName[20] = {
    "Cha",  "M2Pcie", "Cbo", "Ha",  "Mc",    "McDdr", "McIo", "Kti", "M3Kti", "Iio",
    "Ubox", "Irp",    "Dmi", "Pxp", "M2Mem", "Mcs",   "Msm",  "Hbm", "Pch",   "Pcu",
};

UINTN KovaSerialWrite(const UINT8 *Buffer, UINTN NumberOfBytes) {
  if (Buffer == nullptr || NumberOfBytes == 0) {
    return 0;
  }
  UINTN Written = 0;
  for (UINTN Index = 0; Index < NumberOfBytes; Index++) {
    // Every byte gets the whole wait: a line that only stalled for a while
    // picks up again with the next byte.
    BOOLEAN Empty = FALSE;
    for (UINT32 Poll = 0; Poll < KOVA_SERIAL_THR_EMPTY_POLLS && !Empty; Poll++) {
      Empty = (IoRead8(KOVA_SERIAL_LSR) & KOVA_SERIAL_LSR_THR_EMPTY) != 0;
    }
    if (!Empty) {
      continue;  // dropped: writing THR now would overwrite the byte still held
    }
    IoWrite8(KOVA_SERIAL_THR, Buffer[Index]);
    Written++;
  }
  return Written;
}

VOID KovaTracePrint(const CHAR8 *Format, ...) {
  CHAR8 Buffer[KOVA_TRACE_BUFFER_SIZE];
  va_list Marker;
  va_start(Marker, Format);
  UINTN Length = AsciiVSPrint(Buffer, sizeof(Buffer), Format, Marker);
  va_end(Marker);
  // The count written is the length sent; nothing more to learn from it.
  (VOID) KovaSerialWrite((const UINT8 *)Buffer, Length);
}

VOID KovaTrace(const KOVA_ADDRESS *Address, UINT64 RegisterAddress, UINT8 Operation, const VOID *Data,
               const VOID *OrMask) {
  // A build without the trace neither reads the control port nor prints.
  if (!PcdKovaTrace) {
    return;
  }
  // Every call reads the control byte once, whatever it is about.
  UINT8 Control = IoRead8(KOVA_TRACE_CONTROL_PORT);
  if ((Control & KOVA_TRACE_ENABLE_MASK) != KOVA_TRACE_ENABLE) {
    return;
  }
  // No record, nothing to name: the line would read through null.
  if (Address == nullptr) {
    return;
  }
  const CHAR8 *Prefix;
  UINT8 Enable;
  switch (Operation) {
    case KovaTraceOpRead:
      Prefix = "[KOVA TRACE] Read ";
      Enable = KOVA_TRACE_READ;
      break;
    case KovaTraceOpWrite:
      Prefix = "[KOVA TRACE] Write ";
      Enable = KOVA_TRACE_WRITE;
      break;
    case KovaTraceOpModify:
      Prefix = "[KOVA TRACE] Modify ";
      Enable = KOVA_TRACE_MODIFY;
      break;
    case KovaTraceOpGetAddr:
      Prefix = "[KOVA TRACE] GetAddr ";
      Enable = KOVA_TRACE_GET_ADDR;
      break;
    default:
      return;
  }
  if ((Control & Enable) == 0 || IsUntraced(Address)) {
    return;
  }
  // A value line without its value would be a half line on the console.
  if ((Operation == KovaTraceOpRead || Operation == KovaTraceOpWrite) && Data == nullptr) {
    return;
  }

  KovaTracePrint(Prefix);
  UINT8 Width = ElementWidth(Address);
  static const CHAR8 *const WidthName[4] = {"Byte  ", "Word  ", "DWord ", "QWord "};
  KovaTracePrint(WidthName[Width]);

  if ((Control & KOVA_TRACE_LOCATION) != 0) {
    UINT8 Type = KovaAddrType(Address);
    if (Type == KovaAddrTypeCsr) {
      KovaTracePrint(" Socket:%d  BoxInst:%d  ", Address->Csr.Socket, Address->Csr.BoxInst);
      if (Address->Csr.BoxType < sizeof(mKovaBoxTypeName) / sizeof(mKovaBoxTypeName[0])) {
        KovaTracePrint("%a  ", mKovaBoxTypeName[Address->Csr.BoxType]);
      }
      KovaTracePrint("FuncBlk:%x  offset:%x ", Address->Csr.FuncBlk, Address->Csr.Offset & KOVA_CSR_OFFSET_MASK);
    } else if (Type == KovaAddrTypePcie) {
      UINT32 Word = Address->Pcie.Address;
      KovaTracePrint("Seg:%d  Bus:%x  Dev:%x  Func:%x  Offset:%x ", Address->Pcie.Seg,
                     (Word >> KOVA_PCIE_BUS_SHIFT) & 0xFF, (Word >> KOVA_PCIE_DEV_SHIFT) & 0x1F,
                     (Word >> KOVA_PCIE_FUNC_SHIFT) & 0x7, Word & KOVA_PCIE_OFFSET_MASK);
    }
    // A block record covers a run of registers: no one location to show.
  }

  // The %x conversions show the low 32 bits of an address or a mask.
  switch (Operation) {
    case KovaTraceOpRead:
    case KovaTraceOpWrite: {
      KovaTracePrint(" (0x%x)  ", (UINT32)RegisterAddress);
      UINT64 Value = ReadElement(Data, Width);
      if (Width == 3) {
        KovaTracePrint("Value: %lx \n", Value);
      } else {
        KovaTracePrint("Value: %x \n", (UINT32)Value);
      }
      break;
    }
    case KovaTraceOpModify: {
      // The masks the modify uses in place of absent ones.
      UINT64 AllOnes = Width == 3 ? ~(UINT64)0 : (((UINT64)1 << (8u << Width)) - 1);
      UINT64 AndMask = Data != nullptr ? ReadElement(Data, Width) : AllOnes;
      UINT64 OrValue = OrMask != nullptr ? ReadElement(OrMask, Width) : 0;
      KovaTracePrint("AndMask: %x", (UINT32)AndMask);
      KovaTracePrint("  OrMask: %x \n", (UINT32)OrValue);
      break;
    }
    default:
      KovaTracePrint("Physical Address: 0x%x \n", (UINT32)RegisterAddress);
      break;
  }
}
